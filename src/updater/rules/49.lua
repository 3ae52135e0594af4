-- Path traversal, by the engine's detector.
local function values(v)
  if type(v) == "table" then
    return v
  end
  return { v }
end

if waf.checkPT(waf.uri) then
  return waf.uri, "path traversal in the URI", true
end
for name, v in pairs(waf.form) do
  for _, x in ipairs(values(v)) do
    if waf.checkPT(x) then
      return x, "path traversal in form field " .. name, true
    end
  end
end
for _, f in ipairs(waf.files) do
  if f.filename and waf.checkPT(f.filename) then
    return f.filename, "path traversal in upload file name", true
  end
end
for name, v in pairs(waf.queryString) do
  for _, x in ipairs(values(v)) do
    if waf.checkPT(x) then
      return x, "path traversal in query parameter " .. name, true
    end
    local decoded = waf.base64Decode(x)
    if decoded and waf.checkPT(decoded) then
      return decoded, "path traversal in Base64 query parameter " .. name, true
    end
  end
end
for name, v in pairs(waf.reqHeaders) do
  for _, x in ipairs(values(v)) do
    if waf.checkPT(x) then
      return x, "path traversal in header " .. name, true
    end
  end
end
return false
