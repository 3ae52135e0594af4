# The first administrator of a new installation. Source this file after
# scripts/lib/mariadb.sh (for sql_text and bcrypt_hash).

# first_admin_sql NAME PASSWORD: the statement that creates account id 1 with
# role "0", a bcrypt hash of PASSWORD and its own one-time-password key, made
# like the keys of every other account: issuer Zelta, SHA256, 6 digits, 30 s,
# 20 random bytes in base32 without fill. The account keeps the column
# default `first`, so its first login needs no code and leads to enrolment.
first_admin_sql() {
  local name=$1 password=$2
  local secret path
  secret=$(head -c 20 /dev/urandom | base32 | tr -d '=\n')
  path=$($PY -c 'import sys, urllib.parse; print(urllib.parse.quote("Zelta:" + sys.argv[1], safe=":@!$&()*+,;=-._~"))' "$name")
  local url="otpauth://totp/$path?algorithm=SHA256&digits=6&issuer=Zelta&period=30&secret=$secret"
  printf "INSERT INTO waf_users (id, usr, pwd, role, otp) VALUES (1, '%s', '%s', '0', '%s');\n" \
    "$(sql_text "$name")" "$(sql_text "$(bcrypt_hash "$password")")" "$(sql_text "$url")"
}
