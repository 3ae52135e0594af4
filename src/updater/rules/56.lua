-- Cross-site scripting: the engine's detector plus script-global and
-- prototype tricks that it does not see.
local tricks = [=[\b(?:parent|frames|window|this|self|globalThis|top)\s*(?:/\*|\[\s*["'`])|\bconstructor\s*\(|["'`]constructor["'`]\s*\]\s*\(|\bgetPrototypeOf\s*\(]=]
-- Each branch of tricks has a "/", "[" or "(": a value without one is not searched.
local tricksBytes = "/[("
local waf = waf

-- The walk below in the order that picks which value a block names, only
-- when the detector or the tricks find something in some value.
local findXSS, rgxFind = waf.findXSS, waf.rgxFind
if findXSS("form cookies") or rgxFind("form cookies", tricks, "jo", nil, tricksBytes)
  or findXSS("queryString", "base64")
  or rgxFind("queryString", tricks, "jo", "base64", tricksBytes) then
  local form, query, cookies = waf.form, waf.queryString, waf.cookies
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

  local parts = { { form, "form field" }, { query, "query parameter" }, { cookies, "cookie" } }
  for _, part in ipairs(parts) do
    for name, v in pairs(part[1]) do
      for _, x in ipairs(values(v)) do
        local m = xss(x)
        if not m and part[1] == query then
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
end

-- As xss above: the value itself when the detector takes it, else the tricks' match.
local checkXSS, rgxMatch = waf.checkXSS, waf.rgxMatch
local ua = waf.userAgent
if ua then
  local m = checkXSS(ua) and ua or rgxMatch(ua, tricks, "jo")
  if m then
    return m, "XSS in User-Agent", true
  end
end
local referer = waf.referer
if referer then
  referer = waf.urlDecode(referer)
  local m = checkXSS(referer) and referer or rgxMatch(referer, tricks, "jo")
  if m then
    return m, "XSS in Referer", true
  end
end
return false
