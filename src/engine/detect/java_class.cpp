// Dangerous Java classes: names that only appear in a request when someone
// tries to make a Java application deserialize, reflect or run something.
#include <string>

#include "engine/detect/detect.h"
#include "engine/detect/normalize.h"
#include "engine/detect/text.h"

namespace zelta::engine::detect {
namespace {

struct Entry {
  std::string_view match;  // lower case
  std::string_view name;   // as reported
};

constexpr Entry kClasses[] = {
    {"java.lang.runtime", "java.lang.Runtime"},
    {"java.lang.processbuilder", "java.lang.ProcessBuilder"},
    {"java.lang.processimpl", "java.lang.ProcessImpl"},
    {"java.lang.unixprocess", "java.lang.UNIXProcess"},
    {"java.lang.system", "java.lang.System"},
    {"java.lang.thread", "java.lang.Thread"},
    {"java.lang.classloader", "java.lang.ClassLoader"},
    {"java.lang.reflect", "java.lang.reflect"},
    {"java.lang.invoke", "java.lang.invoke"},
    {"java.lang.class", "java.lang.Class"},
    {"java.beans.xmldecoder", "java.beans.XMLDecoder"},
    {"java.net.urlclassloader", "java.net.URLClassLoader"},
    {"java.net.socket", "java.net.Socket"},
    {"java.io.file", "java.io.File"},
    {"java.nio.file", "java.nio.file"},
    {"java.util.scanner", "java.util.Scanner"},
    {"java.rmi.", "java.rmi"},
    {"javax.script", "javax.script"},
    {"javax.naming", "javax.naming"},
    {"javax.management", "javax.management"},
    {"javax.el.", "javax.el"},
    {"jakarta.el.", "jakarta.el"},
    {"com.sun.jndi", "com.sun.jndi"},
    {"com.sun.rowset.jdbcrowsetimpl", "com.sun.rowset.JdbcRowSetImpl"},
    {"com.sun.org.apache", "com.sun.org.apache"},
    {"com.sun.management", "com.sun.management"},
    {"sun.misc.unsafe", "sun.misc.Unsafe"},
    {"sun.reflect", "sun.reflect"},
    {"org.apache.commons.collections", "org.apache.commons.collections"},
    {"org.apache.commons.beanutils", "org.apache.commons.beanutils"},
    {"org.apache.xalan", "org.apache.xalan"},
    {"org.apache.xbean", "org.apache.xbean"},
    {"org.apache.naming", "org.apache.naming"},
    {"org.apache.tomcat.dbcp", "org.apache.tomcat.dbcp"},
    {"org.apache.catalina", "org.apache.catalina"},
    {"org.codehaus.groovy", "org.codehaus.groovy"},
    {"org.springframework.context.support", "org.springframework.context.support"},
    {"org.springframework.beans.factory", "org.springframework.beans.factory"},
    {"org.hibernate", "org.hibernate"},
    {"org.mozilla.javascript", "org.mozilla.javascript"},
    {"groovy.lang", "groovy.lang"},
    {"groovy.util", "groovy.util"},
    {"bsh.interpreter", "bsh.Interpreter"},
    {"bsh.xthis", "bsh.XThis"},
    {"ognl.", "ognl"},
    {"@ognl", "ognl"},
    {"com.opensymphony.xwork2", "com.opensymphony.xwork2"},
    {"clojure.", "clojure"},
    {"com.mchange.v2.c3p0", "com.mchange.v2.c3p0"},
    {"com.alibaba.fastjson", "com.alibaba.fastjson"},
    {"net.sf.json", "net.sf.json"},
    {"freemarker.template.utility.execute", "freemarker.template.utility.Execute"},
    {"freemarker.template.utility.objectconstructor",
     "freemarker.template.utility.ObjectConstructor"},
    {"javassist", "javassist"},
    {"processbuilder", "ProcessBuilder"},
    {"runtime.getruntime", "Runtime.getRuntime"},
    {"getruntime().exec", "Runtime.exec"},
    {"scriptenginemanager", "javax.script.ScriptEngineManager"},
    {"invokertransformer", "InvokerTransformer"},
    {"instantiatetransformer", "InstantiateTransformer"},
    {"chainedtransformer", "ChainedTransformer"},
    {"constanttransformer", "ConstantTransformer"},
    {"templatesimpl", "TemplatesImpl"},
    {"jdbcrowsetimpl", "JdbcRowSetImpl"},
};

}  // namespace

std::optional<std::string> javaClass(std::string_view value) {
  // Every entry holds a letter run with a dot or a long name; skip values
  // that have neither a dot nor such a name's first letters.
  std::string buf;
  std::string_view s = normalize(value, buf);
  for (const auto& e : kClasses) {
    if (containsNoCase(s, e.match)) return std::string(e.name);
  }
  return std::nullopt;
}

}  // namespace zelta::engine::detect
