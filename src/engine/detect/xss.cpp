// Cross-site scripting: the value is read as HTML (tags, their attributes and
// URLs) and as the JavaScript it could break into, after decoding.
#include <string>

#include "engine/detect/detect.h"
#include "engine/detect/normalize.h"
#include "engine/detect/text.h"

namespace zelta::engine::detect {
namespace {

// Tags that run script or load a document by merely being there.
bool dangerousTag(std::string_view name) {
  static const WordSet tags{"script",   "iframe",   "frame",     "frameset", "object",   "embed",
                            "applet",   "base",     "meta",      "link",     "style",    "import",
                            "isindex",  "vmlframe", "xss",       "svg",      "math",     "xml",
                            "template", "portal",   "noscript",  "handler",  "listener", "animate",
                            "set",      "xmp",      "plaintext", "bgsound",  "layer",    "ilayer"};
  return tags.contains(name);
}

// "on" plus a known event name: ordinary words like "one=" or "online=" are
// not handlers.
bool eventHandler(std::string_view name) {
  if (name.size() < 5 || lowerAscii(name[0]) != 'o' || lowerAscii(name[1]) != 'n') return false;
  auto ev = name.substr(2);
  static constexpr std::string_view kPrefixes[] = {
      "error",
      "load",
      "click",
      "dblclick",
      "mouse",
      "key",
      "focus",
      "blur",
      "change",
      "submit",
      "reset",
      "select",
      "input",
      "scroll",
      "resize",
      "drag",
      "drop",
      "copy",
      "cut",
      "paste",
      "play",
      "pause",
      "ended",
      "animation",
      "transition",
      "pointer",
      "touch",
      "toggle",
      "begin",
      "end",
      "start",
      "finish",
      "beforeunload",
      "unload",
      "hashchange",
      "pageshow",
      "pagehide",
      "popstate",
      "message",
      "abort",
      "canplay",
      "wheel",
      "auxclick",
      "contextmenu",
      "search",
      "show",
      "readystatechange",
      "afterprint",
      "beforeprint",
      "formdata",
      "securitypolicyviolation",
      "beforeinput",
      "beforetoggle",
      "invalid",
      "durationchange",
      "emptied",
      "loadeddata",
      "loadedmetadata",
      "loadstart",
      "progress",
      "ratechange",
      "seeked",
      "seeking",
      "stalled",
      "suspend",
      "timeupdate",
      "volumechange",
      "waiting",
      "storage",
      "online",
      "offline",
      "repeat",
      "bounce",
      "filterchange",
      "help",
      "propertychange",
      "activate",
      "deactivate",
      "move",
      "lose",
      "before",
      "after",
      "webkit",
      "data",
      "row",
      "cell",
      "content",
      "controlselect",
      "cancel",
      "close",
      "cuechange",
      "slotchange",
      "visibilitychange",
      "fullscreen",
      "gotpointercapture",
      "lostpointercapture",
      "zoom",
      "orientation",
  };
  for (auto p : kPrefixes) {
    if (ev.size() < p.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < p.size() && ok; ++i)
      ok = lowerAscii(ev[i]) == p[i];
    if (!ok) continue;
    for (std::size_t i = p.size(); i < ev.size() && ok; ++i)
      ok = isAlpha(ev[i]);
    if (ok) return true;
  }
  return false;
}

// Whether `v` (an attribute value or a whole value) starts with a URL scheme
// that runs script. Browsers ignore control characters and white space inside
// the scheme, so they are skipped.
bool scriptUrl(std::string_view v) {
  std::string scheme;
  bool hidden = false;  // white space or control characters inside the scheme
  for (std::size_t at = 0; at < v.size(); ++at) {
    char c = v[at];
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '"' || c == '\'' || c == '`') {
      if (scheme.empty() || u <= 0x20) {
        if (!scheme.empty()) hidden = true;
        continue;
      }
      break;
    }
    if (c == ':') {
      if (scheme != "javascript" && scheme != "vbscript" && scheme != "livescript" &&
          scheme != "mocha")
        return false;
      // "javascript: the good parts" is a title; script has punctuation.
      static constexpr ByteSet kScriptPunctuation("()`=/.[;:'\"+{\\");
      auto rest = v.substr(at + 1, 120);
      return hidden || rest.empty() || kScriptPunctuation.anyIn(rest);
    }
    if (!isAlpha(c) || scheme.size() > 12) return false;
    scheme.push_back(lowerAscii(c));
  }
  return false;
}

bool dataHtmlUrl(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && (static_cast<unsigned char>(v[i]) <= 0x20 || v[i] == '"' || v[i] == '\''))
    ++i;
  v = v.substr(i);
  if (v.size() < 10 || !equalsNoCase(v.substr(0, 5), "data:")) return false;
  auto rest = v.substr(5, 40);
  return containsNoCase(rest, "html") || containsNoCase(rest, "svg") ||
         containsNoCase(rest, "javascript") || containsNoCase(rest, "xml") ||
         containsNoCase(rest, "ecmascript");
}

bool cssAttack(std::string_view v) {
  return containsNoCase(v, "expression(") || containsNoCase(v, "-moz-binding") ||
         containsNoCase(v, "behavior:") || containsNoCase(v, "behaviour:") ||
         containsNoCase(v, "javascript:") || containsNoCase(v, "@import");
}

bool urlAttribute(std::string_view n) {
  static const WordSet names{
      "href",    "src",     "action",   "formaction",   "data",     "xlink:href", "background",
      "dynsrc",  "lowsrc",  "poster",   "code",         "codebase", "srcdoc",     "to",
      "from",    "values",  "by",       "content",      "folder",   "datasrc",    "srcset",
      "ping",    "cite",    "longdesc", "usemap",       "profile",  "manifest",   "icon",
      "archive", "classid", "xmlns",    "attributename"};
  return names.contains(n);
}

// Markup that makes an XML parser fetch another document: an XInclude
// namespace or include, a schema location pointing at a remote host.
bool xmlFetch(std::string_view tag, std::string_view attr, std::string_view val) {
  if ((equalsNoCase(attr, "xmlns") ||
       (attr.size() > 6 && equalsNoCase(attr.substr(0, 6), "xmlns:"))) &&
      containsNoCase(val, "/xinclude"))
    return true;
  auto colon = attr.rfind(':');
  auto local = colon == std::string_view::npos ? attr : attr.substr(colon + 1);
  if (colon != std::string_view::npos &&
      (equalsNoCase(local, "schemalocation") || equalsNoCase(local, "nonamespaceschemalocation")) &&
      val.find("://") != std::string_view::npos)
    return true;
  auto tc = tag.rfind(':');
  return tc != std::string_view::npos && equalsNoCase(tag.substr(tc + 1), "include") &&
         equalsNoCase(attr, "href") && !val.empty();
}

// Reads the tag that starts at `s[i]` == '<'; true when it is an attack.
bool judgeTag(std::string_view s, std::size_t i) {
  std::size_t p = i + 1;
  if (p < s.size() && s[p] == '/') ++p;
  std::size_t nameStart = p;
  while (p < s.size() && (isAlnum(s[p]) || s[p] == ':' || s[p] == '-' || s[p] == '_'))
    ++p;
  // <:vmlframe: a name with an empty namespace prefix is still the element.
  bool prefixed = s[nameStart] == ':' && nameStart + 1 < p && isAlpha(s[nameStart + 1]);
  if (p == nameStart || !(isAlpha(s[nameStart]) || prefixed)) return false;
  auto name = s.substr(nameStart, p - nameStart);
  auto colon = name.rfind(':');
  auto local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  bool closing = s[i + 1] == '/';
  bool boundary = p >= s.size() || isSpace(s[p]) || s[p] == '>' || s[p] == '/' || s[p] == '\0';
  if (!closing && boundary && dangerousTag(local)) return true;
  if (closing) return equalsNoCase(local, "script") || equalsNoCase(local, "style");
  // Attributes: separated by white space or '/', up to '>' or the end.
  while (p < s.size() && s[p] != '>' && s[p] != '<') {
    while (p < s.size() && (isSpace(s[p]) || s[p] == '/' || s[p] == '\0'))
      ++p;
    std::size_t an = p;
    while (p < s.size() && !isSpace(s[p]) && s[p] != '=' && s[p] != '>' && s[p] != '/' &&
           s[p] != '<')
      ++p;
    auto attr = s.substr(an, p - an);
    while (p < s.size() && isSpace(s[p]))
      ++p;
    std::string_view val;
    if (p < s.size() && s[p] == '=') {
      ++p;
      while (p < s.size() && isSpace(s[p]))
        ++p;
      if (p < s.size() && (s[p] == '"' || s[p] == '\'' || s[p] == '`')) {
        char q = s[p++];
        auto e = s.find(q, p);
        if (e == std::string_view::npos) e = s.size();
        val = s.substr(p, e - p);
        p = e < s.size() ? e + 1 : e;
      } else {
        std::size_t vs = p;
        while (p < s.size() && !isSpace(s[p]) && s[p] != '>')
          ++p;
        val = s.substr(vs, p - vs);
      }
    }
    if (attr.empty()) {
      if (p < s.size() && s[p] != '>' && s[p] != '<') ++p;
      continue;
    }
    if (eventHandler(attr)) return true;
    if (urlAttribute(attr) && (scriptUrl(val) || dataHtmlUrl(val))) return true;
    if (equalsNoCase(attr, "style") && cssAttack(val)) return true;
    if (xmlFetch(name, attr, val)) return true;
  }
  return false;
}

// An attribute break-out without a tag: `" onmouseover="...`, or a handler in
// an unquoted attribute.
bool handlerBreakOut(std::string_view s) {
  static constexpr ByteSet kQuotes("\"'`");
  const std::size_t firstQuote = kQuotes.firstIn(s);
  for (std::size_t i = 0; i + 4 < s.size(); ++i) {
    if (lowerAscii(s[i]) != 'o' || lowerAscii(s[i + 1]) != 'n') continue;
    if (i > 0 && (isAlnum(s[i - 1]) || s[i - 1] == '_' || s[i - 1] == '-' || s[i - 1] == '.'))
      continue;
    std::size_t e = i + 2;
    while (e < s.size() && isAlpha(s[e]))
      ++e;
    std::size_t eq = e;
    while (eq < s.size() && isSpace(s[eq]))
      ++eq;
    if (eq >= s.size() || s[eq] != '=' || !eventHandler(s.substr(i, e - i))) continue;
    // The handler must be able to stand as an attribute: the value breaks a
    // quote before it, or it follows white space or '/' as in a tag.
    bool quoteBefore = firstQuote < i;
    bool attrPos =
        i == 0 || isSpace(s[i - 1]) || s[i - 1] == '/' || s[i - 1] == '"' || s[i - 1] == '\'';
    if (attrPos && (quoteBefore || i == 0 || s[i - 1] == '/')) return true;
    if (attrPos && eq + 1 < s.size()) {
      // Unquoted: the handler's code must look like script.
      auto code = s.substr(eq + 1, 200);
      if (code.find('(') != std::string_view::npos || code.find('`') != std::string_view::npos)
        return true;
    }
  }
  return false;
}

// JavaScript sinks called as an injected string would call them.
bool scriptCall(std::string_view s) {
  static const WordSet sinks{
      "alert",        "prompt", "confirm",    "eval",   "settimeout", "setinterval",     "function",
      "fromcharcode", "atob",   "execscript", "import", "fetch",      "showmodaldialog",
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!isAlpha(s[i]) || (i > 0 && (isAlnum(s[i - 1]) || s[i - 1] == '_'))) continue;
    std::size_t e = i;
    while (e < s.size() && (isAlnum(s[e]) || s[e] == '_'))
      ++e;
    if (!sinks.contains(s.substr(i, e - i))) {
      i = e;
      continue;
    }
    std::size_t p = e;
    while (p < s.size() && (isSpace(s[p]) || s[p] == ')'))
      ++p;  // (alert)(1)
    if (p >= s.size()) break;
    if (s[p] == '`') return true;  // alert`1`
    if (s[p] != '(') {
      i = e;
      continue;
    }
    ++p;
    while (p < s.size() && isSpace(s[p]))
      ++p;
    // The argument of an injected call: a literal, a document/window value,
    // or another call; prose like "alert (new products)" has none of these.
    if (p < s.size() && (isDigit(s[p]) || s[p] == '"' || s[p] == '\'' || s[p] == '`' ||
                         s[p] == '/' || s[p] == ')' || s[p] == '[' || s[p] == '{'))
      return true;
    auto arg = s.substr(p, 20);
    if (containsNoCase(arg, "document") || containsNoCase(arg, "window") ||
        containsNoCase(arg, "location") || containsNoCase(arg, "string.") ||
        containsNoCase(arg, "this") || containsNoCase(arg, "self") || containsNoCase(arg, "top") ||
        containsNoCase(arg, "atob") || containsNoCase(arg, "xss"))
      return true;
    i = e;
  }
  return false;
}

// A script URL or markup attribute forced in after a quote: `' formaction=`,
// `" srcdoc=`.
bool urlAttributeBreakOut(std::string_view s) {
  for (auto name : {"formaction", "srcdoc", "xlink:href"}) {
    for (std::size_t at = 0; at < s.size();) {
      std::size_t len = std::string_view(name).size();
      std::size_t i = findNoCase(s, name, at);
      if (i == std::string_view::npos) break;
      std::size_t e = i + len;
      while (e < s.size() && isSpace(s[e]))
        ++e;
      std::size_t b = i;
      while (b > 0 && isSpace(s[b - 1]))
        --b;
      if (e < s.size() && s[e] == '=' && b > 0 && (s[b - 1] == '"' || s[b - 1] == '\''))
        return true;
      at = i + len;
    }
  }
  return false;
}

// document.cookie and its spellings: `document /*x*/ . cookie`,
// `(document)["cookie"]`, `window['location']`.
bool scriptGlobals(std::string_view s) {
  if (!containsNoCase(s, "document") && !containsNoCase(s, "window")) return false;
  std::string compact;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      auto e = s.find("*/", i + 2);
      if (e == std::string_view::npos) break;
      i = e + 1;
      continue;
    }
    if (isSpace(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '"' || c == '\'' ||
        c == '`' || c == '.')
      continue;
    compact.push_back(lowerAscii(c));
  }
  for (auto p : {"documentcookie", "documentdomain", "documentwrite", "documentlocation",
                 "windowlocation", "documentcreateelement", "documentbodyappendchild",
                 "documentqueryselector", "windowopen", "windowname", "documentreferrer"})
    if (compact.find(p) != std::string::npos) return true;
  return false;
}

// A method called as a tagged template: Reflect.apply.call`...`, x.sort``.
bool taggedTemplate(std::string_view s) {
  for (auto at = s.find('`'); at != std::string_view::npos; at = s.find('`', at + 1)) {
    std::size_t b = at;
    while (b > 0 && (isAlnum(s[b - 1]) || s[b - 1] == '_' || s[b - 1] == '$'))
      --b;
    if (b < at && b > 0 && s[b - 1] == '.' && b >= 2 && isAlnum(s[b - 2])) return true;
  }
  return false;
}

// An external entity declaration (<!ENTITY x SYSTEM "http://...">, also a
// parameter entity "% x"): it makes the XML parser fetch the named document
// or file, like XInclude. A DOCTYPE naming its public DTD is ordinary.
bool externalEntity(std::string_view s) {
  for (auto at = findNoCase(s, "<!entity", 0); at != std::string_view::npos;
       at = findNoCase(s, "<!entity", at + 8)) {
    auto decl = s.substr(at + 8, 160);
    decl = decl.substr(0, decl.find('>'));
    for (std::string_view kw : {"system", "public"}) {
      for (auto k = findNoCase(decl, kw, 0); k != std::string_view::npos;
           k = findNoCase(decl, kw, k + kw.size())) {
        bool before = k > 0 && isSpace(decl[k - 1]);
        std::size_t e = k + kw.size();
        bool after = e < decl.size() && (isSpace(decl[e]) || decl[e] == '"' || decl[e] == '\'');
        if (before && after) return true;
      }
    }
  }
  return false;
}

// Script written with six characters only ([]()!+, "JSFuck"): a long run of
// them that builds values from empty arrays, such as (![]+[])[+[]].
bool bracketScript(std::string_view s) {
  static constexpr ByteSet kAlphabet("[]()!+ ");
  std::size_t run = 0, empties = 0, bangs = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!kAlphabet.has(s[i])) {
      run = empties = bangs = 0;
      continue;
    }
    ++run;
    if (s[i] == '!') ++bangs;
    if (s[i] == ']' && i > 0 && s[i - 1] == '[') ++empties;
    if (run >= 40 && empties >= 8 && bangs >= 2) return true;
  }
  return false;
}

bool suspicious(std::string_view s) {
  for (char c : s)
    if (c == '<' || c == ':' || c == '=' || c == '(' || c == '`') return true;
  return false;
}

}  // namespace

bool checkXss(std::string_view value) {
  std::string buf;
  std::string_view s = normalize(value, buf);
  if (!suspicious(s)) return scriptGlobals(s);
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (judgeTag(s, i)) return true;
  }
  if (scriptUrl(s) || dataHtmlUrl(s)) return true;
  // A script URL inside the value, after a quote or an equals sign.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c == '=' || c == '"' || c == '\'' || c == '(') && i + 1 < s.size() &&
        (scriptUrl(s.substr(i + 1, 40))))
      return true;
  }
  if (handlerBreakOut(s) || urlAttributeBreakOut(s)) return true;
  if (scriptGlobals(s) || taggedTemplate(s)) return true;
  if (containsNoCase(s, "<?import")) return true;
  if (externalEntity(s)) return true;
  if (s.find("[]") != std::string_view::npos && bracketScript(s)) return true;
  if (scriptCall(s)) return true;
  if (containsNoCase(s, "expression(") && s.find(':') != std::string_view::npos) return true;
  return false;
}

}  // namespace zelta::engine::detect
