-- Upload file names: script or configuration files disguised by their extension.
local pattern = [=[\.(?:as|cer\b|cdx|ph|jsp|war|class|exe|ht|env|user\.ini)|php\.ini]=]
for _, f in ipairs(waf.files) do
  local name = waf.htmlEntityDecode(f.filename or "")
  local m = waf.rgxMatch(name, pattern, "ijo")
  if m then
    return m, "dangerous upload file name: " .. name, true
  end
end
return false
