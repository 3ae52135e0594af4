-- SQL injection, by the engine's detector.
local waf = waf
local name, x = waf.findSQLI(waf.form, 3)
if name then
  return x, "SQL injection in form field " .. name, true
end
name, x = waf.findSQLI(waf.queryString, 3)
if name then
  return x, "SQL injection in query parameter " .. name, true
end
name, x = waf.findSQLI(waf.cookies, 3)
if name then
  return x, "SQL injection in cookie " .. name, true
end
name, x = waf.findSQLI(waf.reqHeaders)
if name then
  return x, "SQL injection in header " .. name, true
end
return false
