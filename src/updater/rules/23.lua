-- Line-break (CRLF) injection in headers, parameter names and query values.
local breaks = [=[[\r\n]]=]
local splitting = [=[(?:\r\n?|\n)+(?:\s|location|refresh|cookie|set-cookie|host|via|remote-ip|remote-addr|originating-ip|(?:x-)?forwarded-(?:for|host|server))\s*:]=]
-- Only a line break or an HTML reference (which starts with "&") can give a
-- decoded text a line break: a table without either is passed over unread.
local suspect = [=[[\r\n&]]=]
local suspectBytes = "\r\n&"
local waf = waf

local rgxFind = waf.rgxFind
if rgxFind("reqHeaders", suspect, "", nil, suspectBytes) then
  for name, v in pairs(waf.reqHeaders) do
    if type(v) ~= "table" then
      v = { v }
    end
    for _, x in ipairs(v) do
      local m = waf.rgxMatch(waf.htmlEntityDecode(x), breaks, "jo")
      if m then
        return m, "line break in header " .. name, true
      end
    end
  end
end

-- A table without a suspect name has no name with a line break: the loop
-- finds nothing there, so one walk over both tells whether to look.
local namesSuspect = waf.rgxFindName("queryString form", suspect, "", suspectBytes)
for pass = 1, 2 do
  local part = pass == 1 and "queryString" or "form"
  if namesSuspect then
    for name in pairs(waf[part]) do
      local m = waf.rgxMatch(waf.htmlEntityDecode(name), breaks, "jo")
      if m then
        return m, "line break in parameter name " .. name, true
      end
    end
  end
end

if rgxFind("queryString", suspect, "", nil, suspectBytes) then
  for name, v in pairs(waf.queryString) do
    if type(v) == "table" then
      v = table.concat(v, ",")
    end
    local m = waf.rgxMatch(waf.htmlEntityDecode(v), splitting, "ijo")
    if m then
      return m, "header injection in query parameter " .. name, true
    end
  end
end
return false
