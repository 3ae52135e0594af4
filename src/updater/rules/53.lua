-- PHP attacks: stream wrappers, phpinfo, serialized objects, code in uploads
-- and double extensions.
local valuePattern = [=[php://(?:stdin|stdout|stderr|input|output|fd|memory|temp|filter)|(?:ssh2\.(?:shell|exec|tunnel|sftp|scp)|zlib|zip|phar|rar|expect|bzip2|glob|ogg)://|phpinfo\s*\(\s*\)|\b[oc]:\d+:"[^"]+":\d+:\{]=]
local codeOpening = [=[<\?(?:php|=|\s)]=]
local doubleExtension = [=[\.php\.]=]
-- Each branch of valuePattern has a ":" or a "(": a value without either is
-- not searched.
local valueBytes = ":("
local waf = waf

local name, _, m = waf.rgxFind("form", valuePattern, "ijo", nil, valueBytes)
if name then
  return m, "PHP attack in form field " .. name, true
end
name, _, m = waf.rgxFind("queryString", valuePattern, "ijo", nil, valueBytes)
if name then
  return m, "PHP attack in query parameter " .. name, true
end
name, _, m = waf.rgxFind("cookies", valuePattern, "ijo", nil, valueBytes)
if name then
  return m, "PHP attack in cookie " .. name, true
end
name, _, m = waf.rgxFind("reqHeaders", valuePattern, "ijo", nil, valueBytes)
if name then
  return m, "PHP attack in header " .. name, true
end
for _, f in ipairs(waf.files) do
  m = waf.rgxMatch(f.content or "", codeOpening, "ijo")
  if m then
    return m, "PHP code in uploaded file " .. (f.filename or ""), true
  end
end
m = waf.rgxMatch(waf.uri, doubleExtension, "ijo")
if m then
  return m, "PHP double extension in the URI", true
end
return false
