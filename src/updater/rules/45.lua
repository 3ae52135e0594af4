-- SQL injection, by the engine's detector.
local function values(v)
  if type(v) == "table" then
    return v
  end
  return { v }
end

local function scan(t, where, level)
  for name, v in pairs(t) do
    for _, x in ipairs(values(v)) do
      if waf.checkSQLI(x, level) then
        return x, "SQL injection in " .. where .. " " .. name
      end
    end
  end
end

for _, part in ipairs({ { waf.form, "form field" }, { waf.queryString, "query parameter" }, { waf.cookies, "cookie" } }) do
  local m, d = scan(part[1], part[2], 3)
  if m then
    return m, d, true
  end
end
local m, d = scan(waf.reqHeaders, "header")
if m then
  return m, d, true
end
return false
