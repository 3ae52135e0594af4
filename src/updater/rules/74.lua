-- Attacks in query and form values that the detectors of the other rules do
-- not judge: remote file inclusion (web addresses by IP literal, with a
-- trailing "?" or given to an include-path parameter, data: texts), requests
-- forged to cloud metadata services, loopback and internal names, a second
-- HTTP request or a forged response in a value (request smuggling, response
-- splitting), LDAP filters closed and reopened, calls of functions that only
-- PHP has, and Apache's "unix:" proxy target in the URI.
local waf = waf
local remote = [=[^\s*(?:(?:https?|ftps?)://(?:[^/?#@\s]*@)?(?:\d{1,3}(?:\.\d{1,3}){3}|\[?[0-9a-f]{0,4}(?::[0-9a-f]{0,4}){2,}\]?)(?:[:/?#]|$)|data:(?:text/(?:plain|x-?php)|application/x-(?:httpd-)?php)[\x3b,]|(?:[a-z][\w+.-]*://)?(?:[^/?#@\s]*@)?\[?(?:169\.254\.169\.254|169\.254\.170\.2|192\.0\.0\.192|100\.100\.100\.200|fd00:ec2::254|metadata\.google\.internal|metadata\.azure\.com|instance-data)\]?(?:[:/?#]|$)|(?:(?:https?|ftps?)://)?(?:[^/?#@\s]*@)?(?:localhost(?:\.localdomain)?|localhost[46]|ip6-(?:localhost|loopback)|[\w-]+(?:\.[\w-]+)*\.(?:docker|containers)\.internal|kubernetes\.default(?:\.svc(?:\.cluster\.local)?)?|[\w-]+(?:\.[\w-]+)*\.svc\.cluster\.local|localtest\.me|127(?:\.\d{1,3}){3}|0\.0\.0\.0|\[(?:0*:)*:?0*1?\])[:/])]=]
local url = [=[^\s*(?:https?|ftps?)://[^/?#\s]]=]
local trailing = [=[^\s*(?:https?|ftps?)://[^/?#\s]+/[^?#\s]*\?+$]=]
local includeName = [=[(?:^|[_\[])(?:absolute_|base_|include_|root_)?(?:path|dir|root)\]?$]=]
local requestLine = [=[(?:^|[\r\n])\s*(?:GET|POST|HEAD|PUT|DELETE|OPTIONS|PATCH|CONNECT|TRACE|PROPFIND)\s+\S+\s+HTTP/\d]=]
local splitting = [=[(?i:[\r\n]\s*(?:content-(?:length|type)|transfer-encoding)\s*:|[\r\n]\s*http/\d(?:\.\d)?\s+\d{3})]=]
local ldap = [=[\)\s*[&|!]?\s*\(\s*(?:[&|!]|[\w.\x3b-]+\s*[~<>]?=)]=]
local php = [=[(?<![\w$.>:\-])(?i:get_defined_(?:vars|functions|constants)|get_(?:current_user|cfg_var)|curl_(?:init|exec|multi_exec)|posix_[a-z]+|pcntl_[a-z]+|print_r|var_(?:dump|export)|base64_(?:de|en)code|str_rot13|gz(?:inflate|uncompress|decode|deflate)|strip_tags|intval|filegroup|fileowner|fileperms|file_(?:get|put)_contents|phpversion|php_uname|phpinfo|ini_(?:set|get|get_all|restore)|set_time_limit|error_reporting|highlight_file|show_source|call_user_func(?:_array)?|create_function|preg_replace|unserialize|move_uploaded_file|shell_exec|proc_open|passthru|fsockopen)\s*\(]=]
-- The walk that finds the values worth the closer look: every match of the
-- checks has a ":", a "/", a line break or a parenthesis.
-- (remote, url, requestLine, splitting, ldap and php joined: written out, since
-- a pattern built at run time would be a new text to look up on every request)
local any = [=[^\s*(?:(?:https?|ftps?)://(?:[^/?#@\s]*@)?(?:\d{1,3}(?:\.\d{1,3}){3}|\[?[0-9a-f]{0,4}(?::[0-9a-f]{0,4}){2,}\]?)(?:[:/?#]|$)|data:(?:text/(?:plain|x-?php)|application/x-(?:httpd-)?php)[\x3b,]|(?:[a-z][\w+.-]*://)?(?:[^/?#@\s]*@)?\[?(?:169\.254\.169\.254|169\.254\.170\.2|192\.0\.0\.192|100\.100\.100\.200|fd00:ec2::254|metadata\.google\.internal|metadata\.azure\.com|instance-data)\]?(?:[:/?#]|$)|(?:(?:https?|ftps?)://)?(?:[^/?#@\s]*@)?(?:localhost(?:\.localdomain)?|localhost[46]|ip6-(?:localhost|loopback)|[\w-]+(?:\.[\w-]+)*\.(?:docker|containers)\.internal|kubernetes\.default(?:\.svc(?:\.cluster\.local)?)?|[\w-]+(?:\.[\w-]+)*\.svc\.cluster\.local|localtest\.me|127(?:\.\d{1,3}){3}|0\.0\.0\.0|\[(?:0*:)*:?0*1?\])[:/])|^\s*(?:https?|ftps?)://[^/?#\s]|(?:^|[\r\n])\s*(?:GET|POST|HEAD|PUT|DELETE|OPTIONS|PATCH|CONNECT|TRACE|PROPFIND)\s+\S+\s+HTTP/\d|(?i:[\r\n]\s*(?:content-(?:length|type)|transfer-encoding)\s*:|[\r\n]\s*http/\d(?:\.\d)?\s+\d{3})|\)\s*[&|!]?\s*\(\s*(?:[&|!]|[\w.\x3b-]+\s*[~<>]?=)|(?<![\w$.>:\-])(?i:get_defined_(?:vars|functions|constants)|get_(?:current_user|cfg_var)|curl_(?:init|exec|multi_exec)|posix_[a-z]+|pcntl_[a-z]+|print_r|var_(?:dump|export)|base64_(?:de|en)code|str_rot13|gz(?:inflate|uncompress|decode|deflate)|strip_tags|intval|filegroup|fileowner|fileperms|file_(?:get|put)_contents|phpversion|php_uname|phpinfo|ini_(?:set|get|get_all|restore)|set_time_limit|error_reporting|highlight_file|show_source|call_user_func(?:_array)?|create_function|preg_replace|unserialize|move_uploaded_file|shell_exec|proc_open|passthru|fsockopen)\s*\(]=]
-- Which the raw query or body shows as it is or escaped.
local rawQuery = [=[\?.*?(?:[:/()]|%(?:3a|2f|28|29|0a|0d))]=]
local rawBody = [=[[:/()]|%(?:3a|2f|28|29|0a|0d)|\\u00(?:28|29)|&#(?:0*(?:10|13|40|41)|x0*(?:a|d|28|29))\b]=]

local uri = waf.uri
local rgxMatch = waf.rgxMatch
local queryGate = rgxMatch(uri, rawQuery, "ijo")
local body = waf.body
local bodyGate = body and rgxMatch(body, rawBody, "ijo")
-- The functions below are made only for a request that needs them.
if not queryGate and not bodyGate then
  return false
end

local function foreign(v)
  local authority = v:match("^%s*%a+://([^/?#%s]+)")
  local host = waf.host or ""
  if authority == nil then
    return false
  end
  -- The host as a browser reads it: after any user name, without the port.
  authority = authority:lower():gsub("^.*@", ""):gsub(":%d*$", "")
  return authority ~= host and authority:sub(-#host - 1) ~= "." .. host
end

local function inspect(name, x, label)
  local m = waf.rgxMatch(x, remote, "ijo")
  if m then
    return m, "remote or internal address in " .. label .. " " .. name
  end
  if waf.rgxMatch(x, url, "ijo") and foreign(x)
    and (waf.rgxMatch(x, trailing, "jo") or waf.rgxMatch(name, includeName, "ijo")) then
    return x, "remote file inclusion in " .. label .. " " .. name
  end
  m = waf.rgxMatch(x, requestLine, "jo")
  if m then
    return m, "HTTP request in " .. label .. " " .. name
  end
  m = label == "query parameter" and waf.rgxMatch(x, splitting, "jo")
  if m then
    return m, "response splitting in " .. label .. " " .. name
  end
  m = waf.rgxMatch(x, ldap, "jo")
  if m then
    return m, "LDAP injection in " .. label .. " " .. name
  end
  m = waf.rgxMatch(x, php, "jo")
  if m then
    return m, "PHP function call in " .. label .. " " .. name
  end
end

local function judge(part, label)
  if not waf.rgxFind(part, any, "ijo", nil, ":/()\r\n") then
    return nil
  end
  for name, v in pairs(waf[part]) do
    if type(v) ~= "table" then
      v = { v }
    end
    for _, x in ipairs(v) do
      -- A value that the walk's pattern does not take costs one search here.
      if type(x) == "string" and waf.rgxMatch(x, any, "ijo") then
        local m, d = inspect(name, x, label)
        if m then
          return m, d
        end
      end
    end
  end
end

local m, d
if queryGate then
  m = waf.rgxMatch(waf.urlDecode(uri), [=[unix:[^|]*\|]=], "ijo")
  if m then
    return m, "proxy to a Unix socket in the URI", true
  end
  m, d = judge("queryString", "query parameter")
end
if not m and bodyGate then
  m, d = judge("form", "form field")
end
if m then
  return m, d, true
end
return false
