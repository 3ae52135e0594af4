-- Path traversal, by the engine's detector.
local waf = waf
if waf.checkPT(waf.uri) then
  return waf.uri, "path traversal in the URI", true
end
local findPT = waf.findPT
local name, x = findPT("form")
if name then
  return x, "path traversal in form field " .. name, true
end
for _, f in ipairs(waf.files) do
  if f.filename and waf.checkPT(f.filename) then
    return f.filename, "path traversal in upload file name", true
  end
end
local decoded
name, x, decoded = findPT("queryString", "base64")
if name then
  if decoded then
    return x, "path traversal in Base64 query parameter " .. name, true
  end
  return x, "path traversal in query parameter " .. name, true
end
name, x = findPT("reqHeaders")
if name then
  return x, "path traversal in header " .. name, true
end
return false
