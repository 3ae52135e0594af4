-- SQL injection, by the engine's detector.
local waf = waf
local name, x = waf.findSQLI("form", 3)
if name then
  return x, "SQL injection in form field " .. name, true
end
name, x = waf.findSQLI("queryString", 3)
if name then
  return x, "SQL injection in query parameter " .. name, true
end
name, x = waf.findSQLI("cookies", 3)
if name then
  return x, "SQL injection in cookie " .. name, true
end
name, x = waf.findSQLI("reqHeaders")
if name then
  return x, "SQL injection in header " .. name, true
end
return false
