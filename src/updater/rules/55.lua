-- Java attacks: Log4Shell lookups, serialized objects, Spring expression
-- access, dangerous classes, and template injection.
local lookup = [=[\$\{[^\s}]*?(?:jndi|\$\{|lower:|upper:|env:|sys:|java:|base64:|::-)]=]
local magicHex = [=[\xac\xed\x00\x05|aced0005]=]
local magicBase64 = [=[rO0AB]=]
local spring = [=[class\.module\.classLoader|#(?:context|request|response|session|root|this|_memberAccess)\b|\bT\s*\(\s*java\.]=]
local template = [=[\{\{.*?\}\}]=]
-- Matches wherever lookup, the magic bytes or spring would: a request whose
-- URI, values and body it does not match and that name no dangerous class
-- has nothing for the value checks below, and skips them.
local suspect = [=[\$\{[^\s}]*?(?:jndi|\$\{|lower:|upper:|env:|sys:|java:|base64:|::-)|\xac\xed\x00\x05|aced0005|(?-i:rO0AB)|class\.module\.classLoader|#(?:context|request|response|session|root|this|_memberAccess)\b|\bT\s*\(\s*java\.]=]
local waf = waf

local rgxMatch, rgxFind, javaClass = waf.rgxMatch, waf.rgxFind, waf.plugins.javaClassDetection
local uri = waf.urlDecode(waf.uri)
local parts = "form queryString cookies reqHeaders"
local suspicious = rgxMatch(uri, suspect, "ijo") or javaClass(uri)
  or rgxFind(parts, suspect, "ijo") or waf.findJavaClass(parts)
local body = waf.body
if not suspicious and body then
  suspicious = rgxMatch(body, suspect, "ijo") or javaClass(body)
end

if suspicious then
  local function values(v)
    if type(v) == "table" then
      return v
    end
    return { v }
  end

  local function magic(x)
    return waf.rgxMatch(x, magicHex, "ijo") or waf.rgxMatch(x, magicBase64, "jo")
  end

  local function inspect(x)
    local m = waf.rgxMatch(x, lookup, "ijo")
    if m then
      return m, "Potential Log4j / Log4shell Attack: " .. x
    end
    m = magic(x)
    if m then
      return m, "Magic bytes Detected, probable java serialization Attack: " .. m
    end
    m = waf.rgxMatch(x, spring, "ijo")
    if m then
      return m, "Spring Framework RCE: " .. x
    end
    local cls = waf.plugins.javaClassDetection(x)
    if cls then
      return cls, "Potential dangerous java class: " .. cls
    end
  end

  local m, d = inspect(waf.urlDecode(waf.uri))
  if m then
    return m, d, true
  end

  for _, t in ipairs({ waf.form, waf.queryString, waf.cookies, waf.reqHeaders }) do
    for _, v in pairs(t) do
      for _, x in ipairs(values(v)) do
        m, d = inspect(x)
        if m then
          return m, d, true
        end
      end
    end
  end

  if waf.body then
    m = magic(waf.body)
    if m then
      return m, "Magic bytes Detected, probable java serialization Attack: " .. m, true
    end
    local cls = waf.plugins.javaClassDetection(waf.body)
    if cls then
      return cls, "Potential dangerous java class: " .. cls, true
    end
  end
end

local name, _, m = rgxFind("queryString", template, "jos", "base64", "{")
if name then
  return m, "SSTI: " .. m, true
end
return false
