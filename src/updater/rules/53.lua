-- PHP attacks: stream wrappers, phpinfo, serialized objects, code in uploads
-- and double extensions.
local valuePattern = [=[php://(?:stdin|stdout|stderr|input|output|fd|memory|temp|filter)|(?:ssh2\.(?:shell|exec|tunnel|sftp|scp)|zlib|zip|phar|rar|expect|bzip2|glob|ogg)://|phpinfo\s*\(\s*\)|\b[oc]:\d+:"[^"]+":\d+:\{]=]
local codeOpening = [=[<\?(?:php|=|\s)]=]
local doubleExtension = [=[\.php\.]=]

local function values(v)
  if type(v) == "table" then
    return v
  end
  return { v }
end

local parts = {
  { waf.form, "form field" },
  { waf.queryString, "query parameter" },
  { waf.cookies, "cookie" },
  { waf.reqHeaders, "header" },
}
for _, part in ipairs(parts) do
  for name, v in pairs(part[1]) do
    for _, x in ipairs(values(v)) do
      local m = waf.rgxMatch(x, valuePattern, "ijo")
      if m then
        return m, "PHP attack in " .. part[2] .. " " .. name, true
      end
    end
  end
end
for _, f in ipairs(waf.files) do
  local m = waf.rgxMatch(f.content or "", codeOpening, "ijo")
  if m then
    return m, "PHP code in uploaded file " .. (f.filename or ""), true
  end
end
local m = waf.rgxMatch(waf.uri, doubleExtension, "ijo")
if m then
  return m, "PHP double extension in the URI", true
end
return false
