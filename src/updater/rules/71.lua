-- Attacks carried in the URI path, where the parameter rules never look:
-- injections in path segments (applications route them into queries, pages
-- and PHP code), requests for files a site never serves (hidden files and
-- folders of tools, keys and .env, backups, dumps and logs, while
-- /.well-known/ is public by design), and line breaks escaped into the path.
local waf = waf
local uri = waf.uri
-- Every check below needs one of these before the query (or an escape that
-- may hide one): most requests stop at this one search.
local suspect = [=[^[^?]*?(?:[%'"`<>()~]|/\.[\w-]|\.(?:bak|backup|old|orig|save|swp|swo|sql|sqlite3?|mdb|dump|log)(?:\.\w+)?(?:[?#]|$))]=]
if not waf.rgxMatch(uri, suspect, "ijo") then
  return false
end
local q = uri:find("?", 1, true)
local raw = q and uri:sub(1, q - 1) or uri
local m = waf.rgxMatch(raw, "%0[ad]", "ijo")
if m then
  return m, "line break in the URI path", true
end
local path = waf.urlDecode(raw)
m = waf.rgxMatch(path, [=[/\.(?!well-known(?:/|$))[\w-]|\.(?:bak|backup|old|orig|save|swp|swo|sql|sqlite3?|mdb|dump|log)(?:\.(?:gz|bz2|xz|zip|7z|rar|tar|tgz|\d+))?$|~$]=], "ijo")
if m then
  return m, "request for a sensitive file: " .. path, true
end
if not waf.rgxMatch(path, [=[['"`<>()]]=], "jo") then
  return false
end
if waf.checkXSS(path) then
  return path, "XSS in the URI path", true
end
-- A segment that is a call of a function only PHP has (or one that payloads
-- wrap around code): the route hands it to PHP.
m = waf.rgxMatch(path, [=[/\s*(?:eval|assert|system|exec|passthru|shell_exec|proc_open|popen|substr|unpack|pack|chr|strrev|str_rot13|base64_decode|gzinflate|gzuncompress|print_r|var_dump|phpinfo|get_defined_vars|file_get_contents|call_user_func|create_function|preg_replace|array_map|unserialize)\s*\(]=], "ijo")
if m then
  return m, "PHP function call in the URI path", true
end
-- A segment is the value a route hands on: judged on its own, so that the
-- path before it does not hide the start of an injection.
for segment in path:gmatch("[^/]+") do
  if waf.checkSQLI(segment, 3) then
    return segment, "SQL injection in the URI path", true
  end
end
return false
