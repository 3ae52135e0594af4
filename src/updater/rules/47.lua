-- Command injection, by the engine's detector.
local findRCE = waf.findRCE
local name, x, part = findRCE("form reqHeaders", 1)
if name then
  return x, "command injection in " .. (part == "form" and "form field " or "header ") .. name, true
end
name, x = findRCE("cookies", 0)
if name then
  return x, "command injection in cookie " .. name, true
end
name, x = findRCE("queryString", 2)
if name then
  return x, "command injection in query parameter " .. name, true
end
return false
