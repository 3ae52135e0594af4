-- Alternates an ordinary page view with query parameters and a login form post, the two
-- shapes of request that every site sees most; the Host header comes from wrk's -H.
--
-- DETECT_BENCH_MIX=fixed sends the same two requests over and over. The default, varied,
-- draws every request's values the way a shop's traffic varies them: each thread plays 32
-- visitors, each with a browser and a session cookie of its own that it sends on every
-- request; searches combine random words with a few categories, sort orders and pages; and
-- every login carries a user name, password and form token never seen before. Values that
-- repeat in real traffic repeat here, and values that do not, do not, so a firewall that
-- remembers what it judged gains here only what it would gain in front of a real site.
local browsers = {
  "Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0",
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 Safari/537.36",
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15",
  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
  "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.6422.113 Mobile Safari/537.36",
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 Safari/537.36 Edg/125.0.2535.67",
}
local languages = { "en-US,en;q=0.5", "zh-CN,zh;q=0.9,en;q=0.8", "de-DE,de;q=0.9,en;q=0.7", "fr-FR,fr;q=0.8" }
local accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
local words = {
  "linen", "sofa", "grey", "oak", "table", "lamp", "rug", "wool", "chair", "desk", "shelf", "velvet",
  "cushion", "throw", "blanket", "curtain", "mirror", "vase", "bowl", "plate", "mug", "glass", "towel",
  "bath", "mat", "pillow", "duvet", "cover", "frame", "clock", "basket", "storage", "box", "hook", "rail",
  "bench", "stool", "ottoman", "bed", "mattress", "crib", "wardrobe", "dresser", "cabinet", "sideboard",
  "bookcase", "candle", "holder", "planter", "pot", "white", "black", "blue", "green", "natural",
  "walnut", "pine", "marble", "brass", "copper", "small", "large", "round", "square", "set", "of", "two",
  "modern", "vintage", "outdoor", "kids", "kitchen", "office", "garden", "cotton", "leather", "silk",
}
local categories = { "living-room", "bedroom", "kitchen", "bathroom", "office", "garden", "kids",
  "lighting", "textiles", "decor", "storage", "sale" }
local sorts = { "price", "rating", "newest", "popular" }
local alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
local varied = os.getenv("DETECT_BENCH_MIX") ~= "fixed"

local function token(n)
  local t = {}
  for i = 1, n do
    local k = math.random(#alnum)
    t[i] = alnum:sub(k, k)
  end
  return table.concat(t)
end

local function pick(list)
  return list[math.random(#list)]
end

local get, post, visitors
local n = 0

-- Each thread draws its own visitors and values.
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("seed", os.time() * 100 + threads)
end

function init()
  math.randomseed(seed or os.time())
  visitors = {}
  for i = 1, 32 do
    visitors[i] = {
      ["User-Agent"] = pick(browsers),
      ["Accept"] = accept,
      ["Accept-Language"] = pick(languages),
      ["Cookie"] = "PHPSESSID=" .. token(26):lower() .. "; _ga=GA1.1." .. math.random(1e9, 2e9) .. "."
        .. math.random(1.70e9, 1.73e9),
    }
  end
  local fixed = {
    ["User-Agent"] = browsers[1],
    ["Accept"] = accept,
    ["Accept-Language"] = "en-US,en;q=0.5",
    ["Cookie"] = "PHPSESSID=q3k8d2v1n6f0s9mlt4hjr7b5pe; _ga=GA1.1.1843520941.1714560421",
  }
  get = wrk.format("GET", "/search?q=linen+sofa+grey&category=living-room&sort=price&order=asc&page=2",
    fixed)
  local h = {}
  for k, v in pairs(fixed) do h[k] = v end
  h["Content-Type"] = "application/x-www-form-urlencoded"
  h["Referer"] = "https://shop.example.com/login"
  post = wrk.format("POST", "/login", h,
    "username=alice&password=S3cr3t%21pass&remember=on&csrf_token=Wq8vX2Lr0bNzT4yK9mHcPd6sGf1aJe3u")
end

function request()
  n = n + 1
  if not varied then
    if n % 2 == 0 then return post end
    return get
  end
  local v = visitors[math.random(#visitors)]
  if n % 2 == 0 then
    local h = {}
    for k, x in pairs(v) do h[k] = x end
    h["Content-Type"] = "application/x-www-form-urlencoded"
    h["Referer"] = "https://shop.example.com/login"
    return wrk.format("POST", "/login", h,
      "username=" .. pick(words) .. math.random(1, 99999) .. "&password=" .. token(14)
        .. "&remember=on&csrf_token=" .. token(32))
  end
  local q = {}
  for i = 1, math.random(1, 3) do q[i] = pick(words) end
  return wrk.format("GET", "/search?q=" .. table.concat(q, "+") .. "&category=" .. pick(categories)
    .. "&sort=" .. pick(sorts) .. "&order=" .. (math.random(2) == 1 and "asc" or "desc")
    .. "&page=" .. math.random(1, 20), v)
end
