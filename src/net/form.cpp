/*
 * Decodes form data from query strings and request bodies. parseForm picks the decoder by media
 * type: parseQuery for URL-encoded text, parseMultipart for multipart bodies, with the boundary
 * taken from the header by headerParam. Both paths fill a Form whose vectors keep repeated names
 * in order of arrival. queryValue is a separate lookup that decodes pairs only until it finds its
 * name.
 */
#include "net/form.h"

#include <strings.h>

#include "core/strings.h"

namespace zelta::net {
namespace {

// Callers split at '&' and '=' first and decode afterwards, so an escaped separator remains data:
// "a%26b=1" has the key "a&b".
Result<std::string> unescapeQuery(std::string_view s) {
  return percentDecode(s, true);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view v) {
  std::string t(trim(v.substr(0, v.find(';'))));
  for (char& c : t)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return t;
}

// The last path component, as a browser may send a whole client-side path.
std::string baseName(std::string_view name) {
  // Trailing slashes go first, so "dir/a/" gives "a"; a lone "/" is kept as it is.
  while (name.size() > 1 && name.back() == '/')
    name.remove_suffix(1);
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
  return std::string(name);
}

}  // namespace

std::string Form::value(const std::string& name) const {
  auto it = values.find(name);
  // The second test guards front(), which must not be called on an empty vector.
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

const UploadedFile* Form::file(const std::string& name) const {
  auto it = files.find(name);
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

// Empty pairs are skipped and a missing '=' means an empty value: "a=1&&b" gives ("a", "1") and
// ("b", ""). One bad escape fails the whole text.
Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    if (!key.ok()) return key.error();
    auto val =
        unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!val.ok()) return val.error();
    out.emplace_back(std::move(*key), std::move(*val));
  }
  return out;
}

std::string queryValue(const Request& req, std::string_view name) {
  return queryValue(std::string_view(req.query), name);
}

// Unlike parseQuery, a pair that can't be decoded doesn't end the search. If the name matches but
// its value is malformed, a later pair of the same name can still supply the answer.
std::string queryValue(std::string_view query, std::string_view name) {
  std::string_view text = query;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    if (!key.ok() || *key != name) continue;
    auto val =
        unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (val.ok()) return *val;
  }
  return {};
}

// Whatever precedes the first ';' is skipped. `semi` is an offset into the shortened `v`, so it is
// searched afresh after each value.
std::string headerParam(std::string_view v, std::string_view param) {
  size_t semi = v.find(';');
  while (semi != std::string_view::npos) {
    v.remove_prefix(semi + 1);
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view name = trim(v.substr(0, eq));
    v.remove_prefix(eq + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
      v.remove_prefix(1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      // Quoted text is scanned by character, so a ';' inside it doesn't end the value. A backslash
      // makes the next character literal, which lets \" stand within the quotes.
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      // Steps over the closing quote. If it is missing, i equals the size and i + 1 would go past
      // the end, hence the minimum.
      v.remove_prefix(std::min(i + 1, v.size()));
      semi = v.find(';');
    } else {
      semi = v.find(';');
      value = std::string(trim(v.substr(0, semi)));
    }
    if (iequals(name, param)) return value;
  }
  return {};
}

Result<Form> parseMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return fail("no multipart boundary param in Content-Type");
  const std::string delim = "--" + std::string(boundary);
  // Searching from the line feed finds delimiters after both CRLF and bare LF; a preceding '\r' is
  // cut from the content later.
  const std::string next = "\n" + delim;
  Form form;

  size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = 0;
  } else {
    // Text before the first delimiter is a preamble and is dropped. The match starts at the line
    // feed, so one step brings `pos` to the dashes.
    pos = body.find(next);
    if (pos == std::string_view::npos) return fail("multipart: NextPart: EOF");
    ++pos;
  }
  // At the top of each round `pos` stands on the first dash of a delimiter. The body has to reach
  // the closing "--"; running out of text earlier is an error, and the parts read so far are
  // discarded.
  while (true) {
    pos += delim.size();  // at the end of a delimiter line
    if (body.substr(pos, 2) == "--") return form;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t'))
      ++pos;
    if (body.substr(pos, 2) == "\r\n")
      pos += 2;
    else if (body.substr(pos, 1) == "\n")
      pos += 1;
    else
      return fail("multipart: NextPart: EOF");

    // Headers up to the empty line.
    std::string name, filename, contentType;
    while (true) {
      size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return fail("multipart: NextPart: EOF");
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        return fail("malformed MIME header line: " + std::string(line));
      std::string_view key = trim(line.substr(0, colon)), val = trim(line.substr(colon + 1));
      if (iequals(key, "Content-Disposition")) {
        // `name` stays empty unless another header line sets it, and a part without a name is left
        // out below.
        if (mediaType(val) != "form-data") continue;
        name = headerParam(val, "name");
        filename = baseName(headerParam(val, "filename"));
      } else if (iequals(key, "Content-Type")) {
        contentType = std::string(val);
      }
    }

    // The part ends before the next line that holds a delimiter: the
    // boundary followed by "--", white space or the line end.
    size_t end = pos;
    while (true) {
      end = body.find(next, end);
      if (end == std::string_view::npos) return fail("multipart: NextPart: EOF");
      size_t after = end + next.size();
      if (body.substr(after, 2) == "--") break;
      while (after < body.size() && (body[after] == ' ' || body[after] == '\t'))
        ++after;
      if (after < body.size() && (body[after] == '\r' || body[after] == '\n')) break;
      // The boundary was only the beginning of a longer word: with boundary "b", a line "--bc" is
      // content. Moving on by one lets the search find the next candidate.
      ++end;
    }
    // For "abc\r\n--b" with pos 0, end is 4 and contentEnd 3, so the content is "abc": the line
    // break belongs to the delimiter.
    size_t contentEnd = end > pos && body[end - 1] == '\r' ? end - 1 : end;
    std::string content(body.substr(pos, contentEnd - pos));
    if (!name.empty()) {
      // A file name alone decides between file and plain value; the part's content type plays no
      // role.
      if (!filename.empty())
        form.files[name].push_back({filename, contentType, std::move(content)});
      else
        form.values[name].push_back(std::move(content));
    }
    // Past the line feed, on the dashes again, as the loop expects.
    pos = end + 1;
  }
}

Result<Form> parseForm(const Request& req) {
  const std::string* ct = req.header("content-type");
  std::string type = ct ? mediaType(*ct) : std::string();
  // `ct` can't be null here, since without the header `type` is empty.
  if (type == "multipart/form-data") return parseMultipart(req.body, headerParam(*ct, "boundary"));
  // Other content types give an empty form, not an error.
  Form form;
  if (type == "application/x-www-form-urlencoded") {
    auto pairs = parseQuery(req.body);
    if (!pairs.ok()) return pairs.error();
    for (auto& [k, v] : *pairs)
      form.values[k].push_back(std::move(v));
  }
  return form;
}

}  // namespace zelta::net
