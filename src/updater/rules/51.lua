-- Server-side request forgery: values that point the server at local files or
-- at protocols other than the web, unless they link to the site itself.
local scheme = [=[^\s*(?:url:|jar:)?(?:file|ftps?|gopher|ldap)://]=]
-- Most requests have no value with such a scheme: they pass without the
-- per-value walk below. A scheme has a ":", a value without one is not searched.
if not waf.rgxFind("form queryString", scheme, "i", nil, ":") then
  return false
end
local rootDomain = (waf.host or ""):match("[^.]+%.[^.]+$") or (waf.host or "")

local function ownSite(v)
  if rootDomain == "" then
    return false
  end
  local _, last = v:find(rootDomain, 1, true)
  if last == nil then
    return false
  end
  local _, slashes = v:sub(1, last):gsub("/", "")
  return slashes == 2
end

local function values(v)
  if type(v) == "table" then
    return v
  end
  return { v }
end

for _, part in ipairs({ { waf.form, "form field" }, { waf.queryString, "query parameter" } }) do
  for name, v in pairs(part[1]) do
    for _, x in ipairs(values(v)) do
      local m = waf.rgxMatch(x, scheme, "ijo")
      if m and not ownSite(x) then
        return m, "SSRF in " .. part[2] .. " " .. name .. ": " .. x, true
      end
    end
  end
end
return false
