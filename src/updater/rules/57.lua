-- Session fixation: cookies set through markup, and session ids passed in
-- parameters from somewhere other than the site itself.
local setCookie = [=[http-equiv\W+set-cookie]=]
local sessionName = [=[^(?:jsessionid|aspsessionid|asp\.net_sessionid|phpsession|phpsessid|weblogicsession|session_id|session-id|cfid|cftoken|cfsid|jservsession|jwsession)$]=]

local function values(v)
  if type(v) == "table" then
    return v
  end
  return { v }
end

for _, t in ipairs({ waf.form, waf.queryString, waf.cookies }) do
  for _, v in pairs(t) do
    for _, x in ipairs(values(v)) do
      local m = waf.rgxMatch(x, setCookie, "ijo")
      if m then
        return m, "cookie set through http-equiv", true
      end
    end
  end
end

-- A referer from the site itself makes a session id in the request harmless.
local function foreignReferer()
  local ref = waf.referer
  if ref == nil or ref == "" then
    return true
  end
  local authority = ref:match("^https?://([^/]*)")
  if authority == nil then
    return false
  end
  local host = waf.host or ""
  return host == "" or authority:sub(-#host) ~= host
end

for _, t in ipairs({ waf.form, waf.queryString }) do
  for name, v in pairs(t) do
    if waf.rgxMatch(name, sessionName, "ijo") and foreignReferer() then
      if type(v) == "table" then
        v = table.concat(v, ",")
      end
      local detail = name .. ":" .. v
      return detail, detail, true
    end
  end
end
return false
