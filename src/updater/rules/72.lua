-- Attacks in parameter names and JSON keys, which applications echo into
-- pages and queries as readily as values: SQL injection, cross-site
-- scripting, LDAP filters, prototype pollution, NoSQL query operators, and
-- the session-id parameters of common web frameworks (session fixation)
-- passed in the query from somewhere other than the site itself.
local waf = waf
-- Ordinary names are words joined by "_", "-", "." and brackets. A name with
-- any other sign, a session-id name, or a key of a JSON, XML or multipart
-- body gets a closer look, and the raw query and body tell whether there is
-- one before any name is read.
local sessionName = [=[^(?:laravel_session|ci_session|_session_id|rack\.session|play_session|connect\.sid|express\.sid|express:sess|koa[.:]sid|koa:sess|sails\.sid|meteor_login_token|zend_session_id|sessionid|(?:__host-|__secure-)?(?:next-auth|authjs)\.session-token)$]=]
local rawQuery = [=[[?&](?:[^=&#]*?[^\w\-=&#]|(?:laravel_session|ci_session|_session_id|rack\.session|play_session|connect\.sid|express\.sid|express:sess|koa[.:]sid|koa:sess|sails\.sid|meteor_login_token|zend_session_id|sessionid|(?:__host-|__secure-)?(?:next-auth|authjs)\.session-token)(?:[=&#]|$))]=]
local rawBody = [=[^[^=&]*?[^\w\-=&]|&[^=&]*?[^\w\-=&]]=]
local suspect = [=[[^\w\-.\[\]]|__proto__|prototype|document\.|window\.]=]
local suspectBytes = "<>'\"()$*|&=\59%:,!@#{}[].\\`+~^?/ \t\r\n_\xef"
local pollution = [=[(?:^|[.\[])__proto__(?:$|[.\[\]])|(?:^|[.\[])constructor\]?(?:\.|\[)prototype(?:$|[.\[\]])]=]
local operator = [=[(?:^|[.\[])\$(?:where|regex|ne|nin|in|gt|gte|lt|lte|eq|not|nor|or|and|exists|expr|elemMatch|function|accumulator|jsonSchema)(?:$|[.\[\]])]=]
local ldap = [=[\)\s*[&|!]?\s*\(\s*(?:[&|!]|[\w.\x3b-]+\s*[~<>]?=)]=]
-- A key whose value is an object or true has no field of its own: the body
-- shows it.
local protoKey = [=[["']__proto__["']\s*:|["']constructor["']\s*:\s*\{\s*["']prototype["']\s*:]=]
local handler = [=[(?:^|[\s"'/])on[a-z]{3,32}\s*=]=]

local rgxMatch = waf.rgxMatch
local queryGate = rgxMatch(waf.uri, rawQuery, "ijo")
local body = waf.body
local bodyGate = body and rgxMatch(body, rawBody, "jo")
-- The functions below are made only for a request that needs them.
if not queryGate and not bodyGate then
  return false
end

local function verdict(name, label)
  if waf.rgxMatch(name, pollution, "jo") then
    return name, "prototype pollution in " .. label .. " name " .. name
  elseif waf.rgxMatch(name, operator, "jo") then
    return name, "NoSQL operator in " .. label .. " name " .. name
  elseif waf.checkSQLI(name, 2) then
    return name, "SQL injection in " .. label .. " name " .. name
  elseif waf.checkXSS(name) or waf.rgxMatch(name, handler, "ijo") then
    return name, "XSS in " .. label .. " name " .. name
  elseif waf.rgxMatch(name, ldap, "jo") then
    return name, "LDAP injection in " .. label .. " name " .. name
  end
end

local function judge(part, label)
  if not waf.rgxFindName(part, suspect, "ijo", suspectBytes) then
    return nil
  end
  -- The names beside the suspect one cost one search each.
  for name in pairs(waf[part]) do
    if waf.rgxMatch(name, suspect, "ijo") then
      local m, d = verdict(name, label)
      if m then
        return m, d
      end
    end
  end
end

-- A referer from the site itself makes a session id in the request harmless.
local function sessionFixation()
  local name = waf.rgxFindName("queryString", sessionName, "ijo")
  if name == nil then
    return nil
  end
  local ref = waf.referer
  if ref ~= nil and ref ~= "" then
    local authority = ref:match("^https?://([^/]*)")
    local host = waf.host or ""
    if authority == nil or (host ~= "" and authority:sub(-#host) == host) then
      return nil
    end
  end
  local v = waf.queryString[name]
  if type(v) == "table" then
    v = table.concat(v, ",")
  end
  local detail = name .. ":" .. v
  return detail, "session id from another site: " .. detail
end

local m, d
if queryGate then
  m, d = judge("queryString", "query parameter")
  if not m then
    m, d = sessionFixation()
  end
end
if not m and bodyGate then
  m, d = judge("form", "form field")
  if not m then
    m = waf.rgxMatch(body, protoKey, "jo")
    d = "prototype pollution in the body"
  end
end
if m then
  return m, d, true
end
return false
