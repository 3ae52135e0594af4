// Dangerous Java classes: names that only appear in a request when someone
// tries to make a Java application deserialize, reflect or run something.
#include <array>
#include <string>
#include <vector>

#include "engine/detect/detect.h"
#include "engine/detect/normalize.h"
#include "engine/detect/text.h"

namespace zelta::engine::detect {
namespace {

// Lower-case prefixes of dangerous class and package names: what is found
// at a word start is reported as written, up to the end of the dotted name.
constexpr std::string_view kPrefixes[] = {
    // Process, reflection, class loading, scripting and I/O: the classes a
    // gadget chain or an expression-language payload names.
    "java.lang.",
    "java.io.",
    "java.nio.",
    "java.net.url",
    "java.net.socket",
    "java.net.inetaddress",
    "java.beans.",
    "java.rmi.",
    "java.util.scanner",
    "java.util.zip.",
    "java.security.",
    "java.sql.",
    "java.runtime",
    "java.processbuilder",
    "javax.script",
    "javax.naming",
    "javax.management",
    "javax.el.",
    "javax.xml.transform",
    "jakarta.el.",
    "com.sun.",
    "sun.misc.",
    "sun.reflect",
    "sun.rmi.",
    "jdk.jshell",
    "jdk.nashorn",
    "org.apache.commons.",
    "org.apache.struts",
    "org.apache.xalan",
    "org.apache.xbean",
    "org.apache.naming",
    "org.apache.tomcat.",
    "org.apache.catalina",
    "org.apache.ibatis",
    "org.apache.log4j",
    "org.apache.logging.log4j",
    "org.apache.velocity",
    "org.apache.shiro",
    "org.apache.bcel",
    "org.codehaus.groovy",
    "org.springframework.",
    "org.hibernate.",
    "org.mozilla.javascript",
    "org.omg.corba",
    "org.jboss.",
    "org.python.",
    "org.slf4j.ext",
    "groovy.lang",
    "groovy.util",
    "bsh.",
    "ognl.",
    "@ognl",
    "com.opensymphony.xwork2",
    "clojure.",
    "com.mchange.v2.c3p0",
    "com.alibaba.fastjson",
    "com.fasterxml.jackson.databind.",
    "net.sf.json",
    "com.caucho.",
    "com.thoughtworks.xstream",
    "freemarker.template.utility",
    "javassist",
    "processbuilder.",
    "processbuilder(",
    "runtime.getruntime",
    "getruntime().exec",
    "scriptenginemanager",
    "invokertransformer",
    "instantiatetransformer",
    "instantiatefactory",
    "chainedtransformer",
    "constanttransformer",
    "templatesimpl",
    "jdbcrowsetimpl",
};

// Package roots that are dangerous named on their own too, where a prefix
// above needs the dot of a name inside them.
constexpr std::string_view kPackages[] = {
    "org.apache.commons",
};

bool identifierChar(char c) {
  return isAlnum(c) || c == '_' || c == '$';
}

// Bytes after which no name starts: a name's own and the dot inside it.
const auto kInName = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = identifierChar(static_cast<char>(c)) || c == '.';
  return t;
}();

// The prefixes by their first byte, lower case.
const std::array<std::vector<std::string_view>, 256>& prefixesByFirst() {
  static const auto byFirst = [] {
    std::array<std::vector<std::string_view>, 256> t;
    for (auto p : kPrefixes)
      t[static_cast<unsigned char>(p[0])].push_back(p);
    return t;
  }();
  return byFirst;
}

}  // namespace

std::optional<std::string> javaClass(std::string_view value) {
  std::string buf;
  std::string_view s = normalize(value, buf);
  const auto& byFirst = prefixesByFirst();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && kInName[static_cast<unsigned char>(s[i - 1])]) continue;
    const auto& candidates = byFirst[static_cast<unsigned char>(lowerAscii(s[i]))];
    for (auto p : candidates) {
      if (s.size() - i < p.size()) continue;
      std::size_t k = 1;
      while (k < p.size() && lowerAscii(s[i + k]) == p[k])
        ++k;
      if (k < p.size()) continue;
      std::size_t e = i + p.size();
      while (e < s.size() && kInName[static_cast<unsigned char>(s[e])])
        ++e;
      while (e > i && s[e - 1] == '.')
        --e;
      return std::string(s.substr(i, e - i));
    }
  }
  for (auto p : kPackages) {
    for (std::size_t i = findNoCase(s, p); i != std::string_view::npos;
         i = findNoCase(s, p, i + 1)) {
      if (i > 0 && kInName[static_cast<unsigned char>(s[i - 1])]) continue;
      std::size_t e = i + p.size();
      if (e == s.size() || (!identifierChar(s[e]) && s[e] != '.'))
        return std::string(s.substr(i, p.size()));
    }
  }
  // ${jndi:ldap://...}: a Log4j lookup that makes the application fetch and
  // load a class through JNDI, reported as the API it reaches. Only the
  // decoded value shows it when it was sent as %24%7B, $&lbrace; or \u007B.
  for (auto at = s.find("${"); at != std::string_view::npos; at = s.find("${", at + 2)) {
    std::size_t p = at + 2;
    while (p < s.size() && p < at + 16 && isSpace(s[p]))
      ++p;
    if (s.size() - p >= 5 && equalsNoCase(s.substr(p, 5), "jndi:"))
      return std::string("javax.naming");
  }
  // "java.lang.String" in one place and "Runtime" in another, or
  // "java.Runtime": the class spelled in parts.
  if (containsNoCase(s, "java.") &&
      (containsNoCase(s, "runtime") || containsNoCase(s, "processbuilder")))
    return std::string("java.lang.Runtime");
  return std::nullopt;
}

}  // namespace zelta::engine::detect
