-- Region restriction: only clients located in China (and private networks).
if waf.ip:find(":", 1, true) then
  return false
end
local country, province, city = waf.ip2loc(waf.ip)
if country ~= "中国" and city ~= "内网IP" then
  return (country or "") .. (province or "") .. (city or ""), "限制非中国地区访问", true
end
return false
