// The certificate store and the inspection of an uploaded certificate.

#include "core/db.h"
#include "core/time/parse_any.h"
#include "net/form.h"
#include "vantor/api/answer.h"
#include "vantor/api/caller.h"
#include "vantor/api/cert_inspect.h"
#include "vantor/api/config_shape.h"
#include "vantor/api/handlers.h"
#include "vantor/api/records.h"

namespace zelta::vantor::api {
namespace {

// The action word goes to the engine notification and the second text to the audit record; insert,
// update and delete below pass this same pair.
constexpr shape::Resource kCerts{"cpks", "证书"};

// The certificate and key texts of the inspection form: the text fields, or
// with mode "1" the last uploaded file of each kind where there is one.
Result<JsonCert> certFormInput(const net::Request& req) {
  auto form = net::parseForm(req);
  if (!form) return form.error();
  JsonCert in;
  in.Cert = form->value("cert");
  in.Key = form->value("key");
  // With any other mode the text fields are the answer, and the content type is not looked at.
  if (form->value("mode") != "1") return in;

  // The media type is searched for as a substring because a multipart header carries a boundary
  // parameter after it.
  const std::string* ct = req.header("content-type");
  if (!ct || ct->find("multipart/form-data") == std::string::npos)
    return fail("request Content-Type isn't multipart/form-data");
  // An absent or empty file list leaves the text field's value in place, so an uploaded
  // certificate can go with a pasted key. The emptiness test must come first, since back() needs
  // an element.
  if (auto it = form->files.find("certFiles[]"); it != form->files.end() && !it->second.empty())
    in.Cert = it->second.back().content;
  if (auto it = form->files.find("keyFiles[]"); it != form->files.end() && !it->second.empty())
    in.Key = it->second.back().content;
  return in;
}

}  // namespace

// Stores nothing: the answer is a record holding the submitted texts plus the names and expiry
// read from them, in the fields that addCert and updateCert write.
void parseCert(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  auto in = certFormInput(req);
  if (!in) return answerErr(res, in.err());
  auto cert = inspectCert(in->Cert, in->Key);
  if (!cert) return answerErr(res, cert.err());
  JsonCert out;
  out.Sni = json::encodeStrings(cert->names);
  // The texts can be moved out only now, because inspectCert read them through views.
  out.Cert = std::move(in->Cert);
  out.Key = std::move(in->Key);
  out.ExpireTime = std::move(cert->expireTime);
  answerRecord(res, out);
}

// The owner is the caller's UID, never one from the body.
void addCert(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  JsonCert in;
  if (!shape::decodeBody(req, res, in)) return;
  // The store takes the record as the inspection answered it and looks at
  // nothing inside the certificate.
  auto r = db::Get().exec(
      "insert into waf_certs(`uid`,`sni`,`cert`,`key`,`expire_time`) values(?, ?, ?, ?, ?)",
      getUID(req), in.Sni, in.Cert, in.Key, in.ExpireTime);
  // The audit text is a callback because the id exists only once the insert has succeeded. It may
  // capture `in` by reference, since finishInsert runs it before returning.
  shape::finishInsert(req, res, kCerts, std::move(r), [&](int64_t id) {
    return "添加证书Id：" + std::to_string(id) + "、SNI：" + in.Sni;
  });
}

void updateCert(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  JsonCert in;
  if (!shape::decodeBody(req, res, in)) return;
  // The owner form is this text with a condition appended, which keeps its `uid` placeholder last,
  // where shape::exec binds the UID.
  constexpr const char* kSet =
      "update waf_certs set sni=?,cert=?,`key`=?,expire_time=?,`update_time`=now() where id=?";
  // The values follow the placeholders in order, with the id from the body last; the UID comes
  // after it for callers bound to their own rows.
  auto r = shape::exec(req, kSet, std::string(kSet) + " and uid=?",
                       {in.Sni, in.Cert, in.Key, in.ExpireTime, in.Id});
  shape::finishRows(req, res, kCerts, std::move(r),
                    "修改证书Id：" + std::to_string(in.Id) + "、SNI：" + in.Sni);
}

void delCert(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  auto id = shape::pathId(req, res);
  if (!id) return;
  // For a caller without role "0", an id that belongs to someone else matches no row and is
  // answered as a count of zero, not as an error.
  auto r = shape::exec(req, "delete from waf_certs where id=?",
                       "delete from waf_certs where id=? and uid=?", {*id});
  shape::finishRows(req, res, kCerts, std::move(r), "删除证书Id：" + std::to_string(*id));
}

void listCerts(net::Request& req, net::Response& res) {
  if (!shape::roleGate(req, res)) return;
  auto rows = shape::selectScoped<JsonCert>(req, res, "SELECT * FROM waf_certs order by id desc",
                                            "SELECT * FROM waf_certs where uid=? order by id desc");
  // An empty list still counts as a value here; only a failure that has already been answered
  // returns early.
  if (!rows) return;
  for (auto& c : *rows) {
    c.ExpireTime = UTC2Local(c.ExpireTime);
    c.UpdateTime = UTC2Local(c.UpdateTime);
  }
  answerList(res, *rows);  // [] when empty, unlike the other lists
}

}  // namespace zelta::vantor::api
