-- PHP attacks: stream wrappers, phpinfo, serialized objects, code in uploads
-- and double extensions.
local valuePattern = [=[php://(?:stdin|stdout|stderr|input|output|fd|memory|temp|filter)|(?:ssh2\.(?:shell|exec|tunnel|sftp|scp)|zlib|zip|phar|rar|expect|bzip2|glob|ogg)://|phpinfo\s*\(\s*\)|\b[oc]:\d+:"[^"]+":\d+:\{]=]
local codeOpening = [=[<\?(?:php|=|\s)]=]
local doubleExtension = [=[\.php\.]=]
-- Each branch of valuePattern has a ":" or a "(": a value without either is
-- not searched.
local valueBytes = ":("
local waf = waf

local name, _, m, _, part = waf.rgxFind("form queryString cookies reqHeaders", valuePattern, "ijo",
  nil, valueBytes)
if name then
  local where = part == "form" and "form field " or part == "queryString" and "query parameter "
    or part == "cookies" and "cookie " or "header "
  return m, "PHP attack in " .. where .. name, true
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
