-- Alternates an ordinary page view with query parameters and a login form post, the two
-- shapes of request that every site sees most; the Host header comes from wrk's -H.
local common = {
  ["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0",
  ["Accept"] = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
  ["Accept-Language"] = "en-US,en;q=0.5",
  ["Cookie"] = "PHPSESSID=q3k8d2v1n6f0s9mlt4hjr7b5pe; _ga=GA1.1.1843520941.1714560421",
}
local function with(extra)
  local h = {}
  for k, v in pairs(common) do h[k] = v end
  for k, v in pairs(extra or {}) do h[k] = v end
  return h
end

local get = wrk.format("GET", "/search?q=linen+sofa+grey&category=living-room&sort=price&order=asc&page=2",
  with())
local post = wrk.format("POST", "/login",
  with({["Content-Type"] = "application/x-www-form-urlencoded", ["Referer"] = "https://shop.example.com/login"}),
  "username=alice&password=S3cr3t%21pass&remember=on&csrf_token=Wq8vX2Lr0bNzT4yK9mHcPd6sGf1aJe3u")

local n = 0
function request()
  n = n + 1
  if n % 2 == 0 then return post end
  return get
end
