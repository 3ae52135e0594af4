-- Each connection alternates: info, then verify of the id it was given (the
-- answer is "failed": no picture was shown), as a flood of challenges would.
local pending = nil

request = function()
  if pending then
    local id = pending
    pending = nil
    return wrk.format("GET", "/api/v1/captcha/verify?id=" .. id .. "&angle=100")
  end
  return wrk.format("GET", "/api/v1/captcha/info?t=1700000000000")
end

response = function(status, headers, body)
  local id = body:match('"code":0,"msg":"([0-9a-v]+)"')
  if id then pending = id end
end
