-- wrk script for the login benchmark: `-- login USR PWD` posts a login and
-- counts answers without a token; `-- profile TOKEN` reads the profile with a
-- session token and counts answers without the account. done() prints one
-- line that load.sh reads: requests, seconds, failures and latency in µs.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  mode = args[1]
  bad = 0
  if mode == "login" then
    wrk.method = "POST"
    wrk.path = "/api/v1/users/login"
    wrk.headers["Content-Type"] = "application/json"
    wrk.body = string.format('{"usr":"%s","pwd":"%s","otp":""}', args[2], args[3])
    want = '"token"'
  else
    wrk.method = "GET"
    wrk.path = "/api/v1/users/profile"
    wrk.headers["Authorization"] = args[2]
    want = '"usr"'
  end
end

function response(status, headers, body)
  if status ~= 200 or not string.find(body, want, 1, true) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local failed = 0
  for _, t in ipairs(threads) do
    failed = failed + t:get("bad")
  end
  local e = summary.errors
  failed = failed + e.connect + e.read + e.write + e.status + e.timeout
  io.write(string.format("RESULT requests=%d seconds=%.3f failed=%d mean=%.0f p50=%d p99=%d max=%d\n",
    summary.requests, summary.duration / 1e6, failed, latency.mean,
    latency:percentile(50), latency:percentile(99), latency.max))
end
