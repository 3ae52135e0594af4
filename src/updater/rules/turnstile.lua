-- Cloudflare Turnstile in front of every client. Fill in the site key and the
-- secret of your Turnstile widget to switch it on.
local sitekey = ""
local secret = ""
if sitekey ~= "" and secret ~= "" then
  return waf.checkTurnstile(waf, sitekey, secret, 600, 18000)
end
return false
