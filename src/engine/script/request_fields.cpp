#include "engine/script/request_fields.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "engine/detect/decode.h"
#include "engine/text.h"

namespace zelta::engine {
namespace {

// Collects names in the order first received, with an index so that a
// request with thousands of parameters costs no more than linear time.
class ParamsBuilder final : public ParamSink {
 public:
  void add(std::string_view name, std::string_view value) override {
    auto [it, fresh] = index_.try_emplace(std::string(name), params_.size());
    if (fresh) {
      params_.emplace_back(std::string(name), std::vector<std::string>{std::string(value)});
    } else {
      params_[it->second].second.emplace_back(value);
    }
  }
  Params take() { return std::move(params_); }

 private:
  Params params_;
  std::unordered_map<std::string, size_t> index_;
};

// The value of parameter `key` in a header like `form-data; name="a"` or
// `multipart/form-data; boundary=x`, unquoted; `found` tells an empty value
// from a missing one.
std::string headerParam(std::string_view header, std::string_view key, bool* found = nullptr) {
  if (found) *found = false;
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    size_t eq = rest.find('=');
    size_t semi = rest.find(';');
    if (eq == std::string_view::npos) return {};
    if (semi != std::string_view::npos && semi < eq) {
      pos += 1 + semi;
      continue;
    }
    std::string_view k = trimBlanks(rest.substr(0, eq));
    std::string_view v = rest.substr(eq + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
      v.remove_prefix(1);
    std::string value;
    size_t consumed = 0;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        // Only \" and \\ are escapes: browsers send a Windows path's
        // backslashes as they are (filename="..\1.7z", "C:\dir\a.txt").
        if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
        value += v[i];
      }
      consumed = std::min(i + 1, v.size());
    } else {
      size_t end = v.find(';');
      value = std::string(trimBlanks(v.substr(0, end)));
      consumed = end == std::string_view::npos ? v.size() : end;
    }
    if (asciiIEquals(k, key)) {
      if (found) *found = true;
      return value;
    }
    size_t next = v.substr(consumed).find(';');
    if (next == std::string_view::npos) return {};
    pos = static_cast<size_t>(v.data() - header.data()) + consumed + next;
  }
  return {};
}

void parseMultipart(std::string_view body, std::string_view boundary, ParamSink& fields,
                    std::vector<UploadedFile>& files) {
  if (boundary.empty()) return;
  const std::string delim = "--" + std::string(boundary);
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return;
    size_t lineEnd = body.find('\n', pos);
    if (lineEnd == std::string_view::npos) return;
    size_t headersStart = lineEnd + 1;
    // Headers end at the first empty line (CRLF CRLF, or bare LF LF).
    size_t headersEnd = std::string_view::npos, contentStart = 0;
    for (size_t i = headersStart; i < body.size(); ++i) {
      if (body[i] != '\n') continue;
      size_t j = i + 1;
      if (j < body.size() && body[j] == '\r') ++j;
      if (j < body.size() && body[j] == '\n') {
        headersEnd = i;
        contentStart = j + 1;
        break;
      }
    }
    std::string_view headers = headersEnd == std::string_view::npos
                                   ? body.substr(headersStart)
                                   : body.substr(headersStart, headersEnd - headersStart);
    // The part ends at the line break before the next delimiter; a body cut
    // short ends the last part where the bytes end.
    size_t next = contentStart == 0 ? std::string_view::npos : body.find(delim, contentStart);
    std::string_view content;
    if (contentStart != 0) {
      size_t end = next == std::string_view::npos ? body.size() : next;
      content = body.substr(contentStart, end - contentStart);
      if (next != std::string_view::npos) {
        if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
      }
    }
    std::string disposition;
    size_t h = 0;
    while (h < headers.size()) {
      size_t e = headers.find('\n', h);
      std::string_view line =
          headers.substr(h, e == std::string_view::npos ? std::string_view::npos : e - h);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          asciiIEquals(trimBlanks(line.substr(0, colon)), "content-disposition"))
        disposition = std::string(line.substr(colon + 1));
      if (e == std::string_view::npos) break;
      h = e + 1;
    }
    bool hasFilename = false;
    std::string name = headerParam(disposition, "name");
    std::string filename = headerParam(disposition, "filename", &hasFilename);
    if (hasFilename) {
      files.push_back({std::move(name), std::move(filename), std::string(content)});
    } else if (!disposition.empty()) {
      fields.add(name, content);
    }
    pos = next;
  }
}

// Path names stop growing past this length (a deeply nested body would
// otherwise make every path as long as the body); the values still count.
constexpr size_t kMaxJsonPath = 512;

// Iterative, so nesting as deep as the body allows cannot exhaust the stack.
void flattenJson(const nlohmann::json& root, ParamSink& out) {
  struct Item {
    const nlohmann::json* node;
    std::string path;
  };
  std::vector<Item> stack;
  stack.push_back({&root, {}});
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const nlohmann::json& j = *item.node;
    if (j.is_string()) {
      out.add(item.path, j.get_ref<const std::string&>());
    } else if (j.is_number()) {
      out.add(item.path, j.dump());
    } else if (j.is_object() || j.is_array()) {
      // Children pushed in reverse so they come out in document order.
      size_t first = stack.size();
      size_t i = 0;
      for (auto it = j.begin(); it != j.end(); ++it, ++i) {
        std::string path = item.path;
        if (path.size() < kMaxJsonPath) {
          if (j.is_object()) {
            if (!path.empty()) path += '.';
            path += it.key();
          } else {
            path += '[' + std::to_string(i) + ']';
          }
        }
        stack.push_back({&*it, std::move(path)});
      }
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    }
  }
}

// XML bodies (SOAP, XML-RPC, feeds): every attribute value, text node, CDATA
// section and the document type declaration (where external entities hide)
// become fields, so rules that judge form values judge XML APIs too. Names
// carry a running number, so repeated elements never read as a repeated
// parameter. A tolerant scan, not a validating parser: broken markup still
// yields what it holds.
void flattenXml(std::string_view body, ParamSink& out) {
  size_t n = 0;
  std::string element = "xml";
  auto add = [&](std::string name, std::string_view value, bool decode) {
    std::string v = decode ? detect::htmlEntityDecode(value) : std::string(value);
    if (trimBlanks(v).empty()) return;
    out.add(name + '#' + std::to_string(n++), v);
  };
  size_t pos = 0;
  while (pos < body.size()) {
    size_t lt = body.find('<', pos);
    add(element, body.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos),
        true);
    if (lt == std::string_view::npos) break;
    std::string_view rest = body.substr(lt);
    if (rest.substr(0, 4) == "<!--") {
      size_t end = body.find("-->", lt + 4);
      pos = end == std::string_view::npos ? body.size() : end + 3;
      continue;
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      size_t end = body.find("]]>", lt + 9);
      add(element,
          body.substr(lt + 9,
                      end == std::string_view::npos ? std::string_view::npos : end - lt - 9),
          false);
      pos = end == std::string_view::npos ? body.size() : end + 3;
      continue;
    }
    if (rest.substr(0, 2) == "<!") {
      // A declaration may hold brackets of its own (an internal subset).
      size_t depth = 0, i = lt + 2;
      for (; i < body.size(); ++i) {
        if (body[i] == '[')
          ++depth;
        else if (body[i] == ']' && depth)
          --depth;
        else if (body[i] == '>' && depth == 0)
          break;
      }
      add("!doctype", body.substr(lt + 2, i - lt - 2), false);
      pos = i + 1;
      continue;
    }
    // A tag: its name, then name="value" attributes up to '>'.
    size_t i = lt + 1;
    if (i < body.size() && (body[i] == '/' || body[i] == '?')) ++i;
    size_t nameStart = i;
    while (i < body.size() && !std::isspace(static_cast<unsigned char>(body[i])) &&
           body[i] != '>' && body[i] != '/')
      ++i;
    std::string tag(body.substr(nameStart, i - nameStart));
    if (!tag.empty() && body[lt + 1] != '/' && body[lt + 1] != '?') element = tag;
    while (i < body.size() && body[i] != '>') {
      if (body[i] == '=' && i + 1 < body.size() && (body[i + 1] == '"' || body[i + 1] == '\'')) {
        size_t nameEnd = i;
        size_t a = nameEnd;
        while (a > nameStart && !std::isspace(static_cast<unsigned char>(body[a - 1])))
          --a;
        char quote = body[i + 1];
        size_t close = body.find(quote, i + 2);
        if (close == std::string_view::npos) close = body.size();
        add(tag + '@' + std::string(body.substr(a, nameEnd - a)), body.substr(i + 2, close - i - 2),
            true);
        i = close + 1;
        continue;
      }
      ++i;
    }
    pos = i + 1;
  }
}

// False when the body is no JSON.
bool jsonFields(std::string_view body, ParamSink& out) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return false;
  flattenJson(j, out);
  return true;
}

bool looksLikeXml(std::string_view body) {
  std::string_view t = trimBlanks(body);
  return t.size() > 2 && t.front() == '<' && t.back() == '>';
}

bool looksLikeJson(std::string_view body) {
  std::string_view t = trimBlanks(body);
  return t.size() >= 2 &&
         ((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']'));
}

}  // namespace

void parseUrlEncoded(std::string_view text, ParamSink& out) {
  size_t pos = 0;
  std::string nameBuf, valueBuf;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string_view pair =
        text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is its own value as well: applications that read the
        // raw query or body see it, so the rules judge it.
        std::string_view word = detect::urlDecode(pair, nameBuf);
        out.add(word, word);
      } else {
        out.add(detect::urlDecode(pair.substr(0, eq), nameBuf),
                detect::urlDecode(pair.substr(eq + 1), valueBuf));
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
}

Params parseUrlEncoded(std::string_view text) {
  ParamsBuilder out;
  parseUrlEncoded(text, out);
  return out.take();
}

void parseQuery(std::string_view uri, ParamSink& out) {
  size_t q = uri.find('?');
  if (q == std::string_view::npos) return;
  std::string_view query = uri.substr(q + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  parseUrlEncoded(query, out);
}

Params parseQuery(std::string_view uri) {
  ParamsBuilder out;
  parseQuery(uri, out);
  return out.take();
}

void parseForm(const RequestView& req, ParamSink& fields, std::vector<UploadedFile>& files) {
  if (req.body.empty()) return;
  const std::string_view* ct = findHeader(req, "content-type");
  std::string mime = ct ? asciiLower(trimBlanks(ct->substr(0, ct->find(';')))) : std::string();
  auto isJson = [&] {
    return mime == "application/json" ||
           (mime.size() > 5 && mime.compare(mime.size() - 5, 5, "+json") == 0);
  };
  auto isXml = [&] {
    return mime == "application/xml" || mime == "text/xml" ||
           (mime.size() > 4 && mime.compare(mime.size() - 4, 4, "+xml") == 0);
  };
  if (!ct || (!isJson() && !isXml() && mime != "application/x-www-form-urlencoded" &&
              mime != "multipart/form-data")) {
    // A body sent without a type, or with one that says nothing about its
    // fields, is judged by what it looks like: applications often read it
    // anyway.
    if (looksLikeJson(req.body) && jsonFields(req.body, fields)) return;
    if (looksLikeXml(req.body)) {
      flattenXml(req.body, fields);
    } else if (!ct) {
      parseUrlEncoded(req.body, fields);
    }
    return;
  }
  if (isXml()) {
    flattenXml(req.body, fields);
  } else if (mime == "application/x-www-form-urlencoded") {
    parseUrlEncoded(req.body, fields);
  } else if (mime == "multipart/form-data") {
    parseMultipart(req.body, headerParam(*ct, "boundary"), fields, files);
  } else if (isJson()) {
    jsonFields(req.body, fields);
  }
}

FormFields parseForm(const RequestView& req) {
  FormFields out;
  ParamsBuilder fields;
  parseForm(req, fields, out.files);
  out.fields = fields.take();
  return out;
}

void parseCookies(const RequestView& req, ParamSink& out) {
  for (const auto& [name, value] : req.headers) {
    if (!asciiIEquals(name, "cookie")) continue;
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t semi = value.find(';', pos);
      std::string_view pair = trimBlanks(
          value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
      if (!pair.empty()) {
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
          out.add(pair, {});
        } else {
          out.add(trimBlanks(pair.substr(0, eq)), trimBlanks(pair.substr(eq + 1)));
        }
      }
      if (semi == std::string_view::npos) break;
      pos = semi + 1;
    }
  }
}

Params parseCookies(const RequestView& req) {
  ParamsBuilder out;
  parseCookies(req, out);
  return out.take();
}

void parseHeaders(const RequestView& req, ParamSink& out) {
  for (const auto& [name, value] : req.headers)
    out.add(asciiLower(name), value);
}

Params parseHeaders(const RequestView& req) {
  ParamsBuilder out;
  parseHeaders(req, out);
  return out.take();
}

const std::string_view* findHeader(const RequestView& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (asciiIEquals(h.first, name)) return &h.second;
  }
  return nullptr;
}

}  // namespace zelta::engine
