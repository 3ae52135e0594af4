-- Command injection, by the engine's detector.
local function values(v)
  if type(v) == "table" then
    return v
  end
  return { v }
end

local parts = {
  { waf.form, "form field", 1 },
  { waf.reqHeaders, "header", 1 },
  { waf.cookies, "cookie", 0 },
  { waf.queryString, "query parameter", 2 },
}
for _, part in ipairs(parts) do
  for name, v in pairs(part[1]) do
    for _, x in ipairs(values(v)) do
      if waf.checkRCE(x, part[3]) then
        return x, "command injection in " .. part[2] .. " " .. name, true
      end
    end
  end
end
return false
