-- Cross-site scripting: the engine's detector plus script-global and
-- prototype tricks that it does not see.
local tricks = [=[\b(?:parent|frames|window|this|self|globalThis|top)\s*(?:/\*|\[\s*["'`])|\bconstructor\s*\(|["'`]constructor["'`]\s*\]\s*\(|\bgetPrototypeOf\s*\(]=]

local function values(v)
  if type(v) == "table" then
    return v
  end
  return { v }
end

local function xss(x)
  if waf.checkXSS(x) then
    return x
  end
  return waf.rgxMatch(x, tricks, "jo")
end

local parts = { { waf.form, "form field" }, { waf.queryString, "query parameter" }, { waf.cookies, "cookie" } }
for _, part in ipairs(parts) do
  for name, v in pairs(part[1]) do
    for _, x in ipairs(values(v)) do
      local m = xss(x)
      if not m and part[1] == waf.queryString then
        local decoded = waf.base64Decode(x)
        if decoded then
          m = xss(decoded)
        end
      end
      if m then
        return m, "XSS in " .. part[2] .. " " .. name, true
      end
    end
  end
end
if waf.userAgent then
  local m = xss(waf.userAgent)
  if m then
    return m, "XSS in User-Agent", true
  end
end
if waf.referer then
  local m = xss(waf.urlDecode(waf.referer))
  if m then
    return m, "XSS in Referer", true
  end
end
return false
