-- Line-break (CRLF) injection in headers, parameter names and query values.
local breaks = [=[[\r\n]]=]
local splitting = [=[(?:\r\n?|\n)+(?:\s|location|refresh|cookie|set-cookie|host|via|remote-ip|remote-addr|originating-ip|(?:x-)?forwarded-(?:for|host|server))\s*:]=]

local function values(v)
  if type(v) == "table" then
    return v
  end
  return { v }
end

for name, v in pairs(waf.reqHeaders) do
  for _, x in ipairs(values(v)) do
    local m = waf.rgxMatch(waf.htmlEntityDecode(x), breaks, "jo")
    if m then
      return m, "line break in header " .. name, true
    end
  end
end

for _, t in ipairs({ waf.queryString, waf.form }) do
  for name in pairs(t) do
    local m = waf.rgxMatch(waf.htmlEntityDecode(name), breaks, "jo")
    if m then
      return m, "line break in parameter name " .. name, true
    end
  end
end

for name, v in pairs(waf.queryString) do
  if type(v) == "table" then
    v = table.concat(v, ",")
  end
  local m = waf.rgxMatch(waf.htmlEntityDecode(v), splitting, "ijo")
  if m then
    return m, "header injection in query parameter " .. name, true
  end
end
return false
