-- SQL injection, by the engine's detector.
local waf = waf
local findSQLI = waf.findSQLI
local name, x, part = findSQLI("form queryString cookies", 3)
if name then
  local where = part == "form" and "form field " or part == "queryString" and "query parameter "
    or "cookie "
  return x, "SQL injection in " .. where .. name, true
end
name, x = findSQLI("reqHeaders")
if name then
  return x, "SQL injection in header " .. name, true
end
return false
