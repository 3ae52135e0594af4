-- Command injection, by the engine's detector.
local waf = waf
local name, x, part = waf.findRCE("form reqHeaders", 1)
if name then
  return x, "command injection in " .. (part == "form" and "form field " or "header ") .. name, true
end
name, x = waf.findRCE("cookies", 0)
if name then
  return x, "command injection in cookie " .. name, true
end
name, x = waf.findRCE("queryString", 2)
if name then
  return x, "command injection in query parameter " .. name, true
end
return false
