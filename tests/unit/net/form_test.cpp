/*
 * Checks how request bodies, query strings and header parameters are decoded into form values and
 * uploaded files. parseForm picks the decoder from the request's content-type header, and the
 * tests feed it both URL-encoded and multipart bodies. parseMultipart, queryValue and headerParam
 * are also called directly for malformed input and edge cases.
 */
#include "net/form.h"

#include <gtest/gtest.h>

namespace zelta::net {
namespace {

TEST(Form, UrlEncoded) {
  Request req;
  req.headers.emplace_back("content-type", "application/x-www-form-urlencoded; charset=UTF-8");
  // The body is split before it is unescaped, so the %26 in b becomes a literal "&" and does not
  // start a new field. Repeated names keep all their values in order, and "flag" counts as present
  // without an "=".
  req.body = "a=1&b=x+y%26z&a=2&empty=&flag&%E4%B8%AD=%3C";
  auto f = parseForm(req);
  ASSERT_TRUE(f.ok()) << f.err();
  EXPECT_EQ(f->values["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(f->value("b"), "x y&z");
  EXPECT_EQ(f->value("empty"), "");
  EXPECT_EQ(f->values.count("flag"), 1u);
  EXPECT_EQ(f->value("中"), "<");
  req.body = "a=%zz";
  EXPECT_EQ(parseForm(req).err(), "invalid URL escape \"%zz\"");
}

TEST(Form, MultipartWithFiles) {
  Request req;
  req.headers.emplace_back("content-type", "multipart/form-data; boundary=\"XyZ\"");
  // The content holds a NUL, a 0xff byte and a line that starts like the delimiter but goes on
  // with other text. None of these may end or shorten the part. The NUL is added as a std::string
  // because a plain literal would be cut there.
  const std::string certText =
      "-----BEGIN CERTIFICATE-----\r\n" + std::string(1, '\0') + "\xff\r\n--XyZnot a delimiter";
  req.body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"sni\"\r\n\r\n"
      "a.example\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"cert\"; filename=\"C:/tmp/../server.crt\"\r\n"
      "Content-Type: application/x-x509-ca-cert\r\n\r\n" +
      certText +
      "\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"key\"; filename=\"k.pem\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  auto f = parseForm(req);
  ASSERT_TRUE(f.ok()) << f.err();
  EXPECT_EQ(f->value("sni"), "a.example");
  auto cert = f->file("cert");
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->filename, "server.crt");
  EXPECT_EQ(cert->contentType, "application/x-x509-ca-cert");
  EXPECT_EQ(cert->content, certText);
  ASSERT_NE(f->file("key"), nullptr);
  EXPECT_EQ(f->file("key")->content, "");
  // A part without a filename is a value, not a file.
  EXPECT_EQ(f->file("sni"), nullptr);
}

TEST(Form, MalformedMultipartFails) {
  const char* bodies[] = {
      "",
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
      "--b\r\nno header end",
      "--b\r\nbad header line\r\n\r\nx\r\n--b--",
      "--bX",
  };
  for (const char* body : bodies)
    EXPECT_FALSE(parseMultipart(body, "b").ok()) << body;
  // An empty boundary is refused even though the body starts with the matching "--".
  EXPECT_FALSE(parseMultipart("--\r\n", "").ok());
  // A closing delimiter alone is a valid form with no parts.
  EXPECT_TRUE(parseMultipart("--b--", "b").ok());
}

TEST(Form, QueryValue) {
  Request req;
  // A broken escape spoils only its own value: x reads as empty, yet sni after it is still found.
  // Of two sni values the first wins.
  req.query = "x=%zz&sni=a%2Eexample&sni=second&bad=%&flag&q=a+b";
  EXPECT_EQ(queryValue(req, "sni"), "a.example");
  EXPECT_EQ(queryValue(req, "q"), "a b");
  EXPECT_EQ(queryValue(req, "x"), "");
  EXPECT_EQ(queryValue(req, "flag"), "");
  EXPECT_EQ(queryValue(req, "missing"), "");
}

TEST(Form, HeaderParam) {
  EXPECT_EQ(headerParam("multipart/form-data; boundary=abc", "boundary"), "abc");
  // The escaped quote in name must not end that string early, and the semicolon inside the quotes
  // must not end filename.
  EXPECT_EQ(headerParam("form-data; name=\"a\\\"b\"; filename=\"x;y\"", "filename"), "x;y");
  EXPECT_EQ(headerParam("form-data; name=\"a\\\"b\"", "name"), "a\"b");
  EXPECT_EQ(headerParam("form-data; NAME=v", "name"), "v");
  EXPECT_EQ(headerParam("form-data", "name"), "");
}

}  // namespace
}  // namespace zelta::net
