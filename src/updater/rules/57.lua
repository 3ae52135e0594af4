-- Session fixation: cookies set through markup, and session ids passed in
-- parameters from somewhere other than the site itself.
local setCookie = [=[http-equiv\W+set-cookie]=]
local sessionName = [=[^(?:jsessionid|aspsessionid|asp\.net_sessionid|phpsession|phpsessid|weblogicsession|session_id|session-id|cfid|cftoken|cfsid|jservsession|jwsession)$]=]
local waf = waf

local _, _, m = waf.rgxFind("form queryString cookies", setCookie, "ijo", nil, "-")
if m then
  return m, "cookie set through http-equiv", true
end

-- The first session-id name, in the form before the query.
local name, _, part = waf.rgxFindName("form queryString", sessionName, "ijo")
if name == nil then
  return false
end
-- A referer from the site itself makes a session id in the request harmless.
local ref = waf.referer
if ref ~= nil and ref ~= "" then
  local authority = ref:match("^https?://([^/]*)")
  if authority == nil then
    return false
  end
  local host = waf.host or ""
  if host ~= "" and authority:sub(-#host) == host then
    return false
  end
end
local v = waf[part][name]
if type(v) == "table" then
  v = table.concat(v, ",")
end
local detail = name .. ":" .. v
return detail, detail, true
