-- Uploads whose file name travels in a header (X-Filename and its spellings,
-- as upload scripts read it) or in a multipart part: script files, hidden by
-- trailing dots, spaces or a digit, the site's own configuration files, and
-- PHP session files.
local waf = waf
local dangerous = [=[\.\s*(?:ph(?:p\d*|tml|ar|ps|t)|jsp[xf]?|aspx?|ashx|asmx|asa|cer|cdx|shtml?|cgi)[\s.]*$|(?:^|[/\\])(?:wp-config|local\.settings|configuration\.php|\.htaccess|\.htpasswd|\.user\.ini|php\.ini|web\.config)|(?:^|[/\\])sess_[\w-]{10,}$]=]
local header = [=[^x[-_.]?(?:file[-_.]?name|upload[-_.]?(?:file[-_.]?)?name)$]=]

local name = waf.rgxFindName("reqHeaders", header, "ijo", "xX")
if name then
  local v = waf.reqHeaders[name]
  if type(v) ~= "table" then
    v = { v }
  end
  for _, x in ipairs(v) do
    local m = waf.rgxMatch(x, dangerous, "ijo")
    if m then
      return m, "dangerous upload file name in header " .. name .. ": " .. x, true
    end
  end
end
for _, f in ipairs(waf.files) do
  local m = f.filename and waf.rgxMatch(f.filename, dangerous, "ijo")
  if m then
    return m, "dangerous upload file name: " .. f.filename, true
  end
end
return false
