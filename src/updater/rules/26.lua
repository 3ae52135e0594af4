-- Parameter-name tricks: repeated parameters and broken array names.
local broken = [=[\][^\]]+(?:\[|$)]=]
for _, t in ipairs({ waf.form, waf.queryString }) do
  for name, v in pairs(t) do
    if type(v) == "table" then
      local joined = name .. "=" .. table.concat(v, ",")
      return joined, "parameter given more than once: " .. joined, true
    end
    local m = waf.rgxMatch(name, broken, "jo")
    if m then
      return m, "malformed parameter name: " .. name, true
    end
  end
end
return false
