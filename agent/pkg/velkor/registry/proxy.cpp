/*
 * Turns an image pull into a local fetch followed by an image load. The handler parses the pull's
 * query, checks registry and path, and hands the request to the next round tripper untouched when
 * either check fails. Otherwise fetchImage resolves the image, a background task writes it as an
 * archive into a pipe, and the load request reads its body from the other end, so the image
 * streams through. Once the image is resolved, the pipe, the fetch context and the task have to be
 * ended together on each way out.
 */
#include "agent/pkg/velkor/registry/proxy.h"

#include <map>

#include "agent/pkg/logs/logs.h"
#include "agent/pkg/velkor/encode_resp.h"
#include "agent/pkg/velkor/registry/archive.h"
#include "agent/pkg/velkor/registry/glob.h"
#include "agent/pkg/version/version.h"
#include "base/encoding.h"
#include "base/json/errors.h"
#include "base/json/stream.h"
#include "base/pipe.h"
#include "base/task.h"
#include "engine/api/types/jsonmessage/jsonmessage.h"
#include "engine/api/types/registry/authconfig.h"

namespace agent::velkor::registry {

namespace {

// Joins with single blanks for the log: two entries "a" and "b" give "[a b]", and an empty list
// gives "[]".
std::string BracketList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// The engine reports a failed load inside a 200 answer; the first error
// message of the stream, or "" when there is none. The body is read to its
// end either way.
base::Result<std::string> LoadError(base::Reader& body) {
  base::json::Decoder dec(body);
  std::string first;
  for (;;) {
    engine::api::types::jsonmessage::JSONMessage m;
    base::Error err = dec.Decode(&m);
    if (base::Is(err, base::ErrEOF())) return first;
    if (err) {
      // Only a syntax error is taken as an answer that is no message stream; another decoding
      // error goes back to the caller, even when a message was found before it.
      if (!base::As<base::json::SyntaxError>(err)) return err;
      // Not a message stream: nothing to report, but drain it.
      std::string buf(32 * 1024, '\0');
      while (body.Read(buf.data(), buf.size())) {
      }
      return first;
    }
    // Later errors do not replace the first, but decoding goes on so that the body is still
    // consumed.
    if (first.empty()) {
      // The structured error wins; the plain string is used only when that one is absent or has no
      // text.
      if (m.Error && !m.Error->Message.empty()) {
        first = m.Error->Message;
      } else if (!m.ErrorMessage.empty()) {
        first = m.ErrorMessage;
      }
    }
  }
}

}  // namespace

// Without a caller's agent the result is the agent's own string alone. Otherwise "cli (linux; x)"
// is sent as "UpstreamClient(cli \(linux\; x\))": the escapes keep the caller's parentheses from
// ending the enclosing one early.
std::string wrapUserAgent(const std::string& upstream) {
  if (upstream.empty()) return version::UserAgent();
  std::string esc;
  for (char c : upstream) {
    if (c == '(' || c == ')' || c == ';' || c == '\\') esc += '\\';
    esc += c;
  }
  return version::UserAgent() + " UpstreamClient(" + esc + ")";
}

std::optional<Credentials> DecodeAuthHeader(const std::string& header, const logs::Slog& logger) {
  // A missing header is the ordinary anonymous pull, so nothing is logged for it.
  if (header.empty()) return std::nullopt;
  auto raw = base::Base64Decode(header, base::kBase64URL);
  if (!raw) {
    logger.Warn("Unable to decode auth config", "err", raw.error());
    return std::nullopt;
  }
  engine::api::types::registry::AuthConfig ac;
  if (auto err = base::json::Unmarshal(*raw, &ac)) {
    logger.Warn("Unable to parse auth config", "err", err);
    return std::nullopt;
  }
  Credentials c{.username = ac.Username, .password = ac.Password, .identity_token = ac.IdentityToken,
                .registry_token = ac.RegistryToken};
  // A non-empty auth field replaces the separate username and password; the two tokens are kept as
  // they were read.
  if (!ac.Auth.empty()) {
    auto pair = base::Base64Decode(ac.Auth);
    // A failed decode is mapped to "no colon", so both failures share the branch below, which
    // picks the message by looking at pair again. The split is at the first colon: "u:p:q" gives
    // the user "u" and the password "p:q".
    size_t colon = pair ? pair->find(':') : std::string::npos;
    if (colon == std::string::npos) {
      logger.Warn("Unable to parse auth config", "err",
                  pair ? base::New("auth is not of the form username:password") : pair.error());
      // The whole record is dropped here, including a username, password or token that was read
      // from the other fields.
      return std::nullopt;
    }
    c.username = pair->substr(0, colon);
    c.password = pair->substr(colon + 1);
  }
  return c;
}

base::Result<ImageHandle> fetchImage(const base::Context& ctx, const ImageReference& ref,
                                     const std::optional<Platform>& platform, bool insecure,
                                     const std::string& auth_header, const std::string& user_agent,
                                     const ProxyOptions& opts, const logs::Slog& logger) {
  ClientOptions co;
  co.user_agent = wrapUserAgent(user_agent);
  co.credentials = DecodeAuthHeader(auth_header, logger);
  co.insecure_skip_verify = insecure;
  co.ca_pem = opts.ca_pem;
  co.transport = opts.transport;
  co.clock = opts.clock;
  co.retry_delay = opts.retry_delay;
  std::optional<Platform> p = platform;
  // A platform with neither OS nor architecture states no choice, so it is passed on as none, even
  // if another of its fields is set.
  if (p && p->os.empty() && p->architecture.empty()) p.reset();
  // The client is shared because it goes into the handle with the image: the layers are fetched
  // through it later, after this function has returned.
  auto client = std::make_shared<Client>(ref.registry, ref.repository, std::move(co));
  auto img = client->Resolve(ctx, ref.Identifier(), p);
  if (!img) return img.error();
  return ImageHandle{client, std::move(*img)};
}

base::Result<Middleware> ProxyMiddleware(const config::PrivateImageProxyConfig& cfg, logs::Slog logger,
                                         ProxyOptions opts) {
  // A logger built without a handler, as in logs::Slog(), is replaced by the process's logger
  // before anything is logged.
  if (!logger.handler()) logger = logs::Logger();
  logger.Info("Setting up private registry proxying", "base_urls", BracketList(cfg.PrivateRegistryUrls),
              "allowed_image_name_globs", cfg.AllowedImageNameGlobs);
  std::map<std::string, base::url::URL> registries;
  for (const auto& text : cfg.PrivateRegistryUrls) {
    auto u = parseRegistry(text);
    if (!u) return base::Wrapf(u.error(), "parse private registry url ({})", text);
    // The key is the host and port without the scheme, since it is looked up by the registry part
    // of an image reference. Two URLs with the same host and port share one entry, and the later
    // one stays.
    registries[u->HostPort()] = *u;
  }
  // The handler captures by value and outlives this call, so it gets its own copies and does not
  // depend on cfg.
  std::string globs = cfg.AllowedImageNameGlobs;
  bool insecure_setting = cfg.InsecureSkipVerify;

  return NewAPIMiddleware(
      Route("POST", "/images/create", "fromImage", "{fromImage}"),
      [=](const RequestPtr& req, const RoundTripperPtr& next) -> base::Result<ResponsePtr> {
        logger.Debug("Handling a pull command", "query", req->url.raw_query);
        auto parsed = fromQuery(req->url.Query());
        if (!parsed) {
          logger.Warn("Unable to parse image from query", "query", req->url.raw_query, "err", parsed.error());
          // A query that cannot be read as an image reference is left for the engine to judge.
          return next->RoundTrip(req);
        }
        const auto& [ref, platform] = *parsed;
        auto reg = registries.find(ref.registry);
        if (reg == registries.end()) {
          logger.Info("Pull does not match allowed registry list - will pull directly from registry", "image_name",
                      ref.name);
          return next->RoundTrip(req);
        }
        if (!isAllowedRepoPath(ref.repository, globs)) {
          logger.Warn("Pull does not match allowed image glob - will try to pull directly from registry", "path",
                      ref.repository, "allowed", globs);
          return next->RoundTrip(req);
        }
        logger.Info("Pull via local machine", "image_name", ref.name, "registry", reg->second.String());

        // Certificates are checked whatever the URL's scheme: plain HTTP is
        // only ever used for loopback registries, and skipping verification
        // takes the explicit setting.
        auto handle = fetchImage(req->ctx, ref, platform, insecure_setting, req->header.Get("X-Registry-Auth"),
                                 req->header.Get("User-Agent"), opts, logger);
        // From here on a failure is the pull's answer; it does not fall back to the engine's own
        // pull.
        if (!handle) return base::Wrapf(handle.error(), "unable to pull image '{}'", ref.name);

        auto [reader, writer] = base::Pipe();
        std::vector<std::string> tags;
        // RepoTag is empty for a reference by digest; the archive then carries an empty tag list
        // and the image is loaded without a name.
        if (std::string t = ref.RepoTag(); !t.empty()) tags.push_back(t);
        // The archive task ends with the call: it holds the registry
        // client, whose connections must not outlive the answer.
        auto [fetch_ctx, stop_fetch] = base::WithCancel(req->ctx);
        std::string name = ref.name;
        // The task shares ownership of the handle, which keeps the client and the resolved image
        // alive while it writes.
        auto h = std::make_shared<ImageHandle>(std::move(*handle));
        auto archiving = base::TryGo(
            [h, writer = writer, tags, fetch_ctx, name, logger] {
              base::Error err = WriteImageArchive(fetch_ctx, *h->client, h->image, tags, *writer);
              if (err) {
                logger.Warn("Unable to write image to the response", "err", err);
                // Closing with the error makes the upload's next read fail. A plain Close would
                // look like the regular end of the archive, and the engine would be given a
                // cut-off one as complete.
                writer->CloseWithError(base::Wrapf(err, "unable to write image '{}' to the response", name)).Ignore();
                return;
              }
              writer->Close().Ignore();
            },
            "registry-archive");
        // No task exists to close the writer or to wait for, so the context and both pipe ends are
        // released here.
        if (!archiving) {
          stop_fetch();
          reader->Close().Ignore();
          writer->Close().Ignore();
          return base::Wrapf(archiving.error(), "unable to pull image '{}'", name);
        }
        base::Task archive_task = *archiving;

        auto load = std::make_shared<base::http::Request>();
        load->method = "POST";
        load->url.scheme = req->url.scheme;
        load->url.host = req->url.host;
        load->url.port = req->url.port;
        // The load goes to the same scheme, host and port as the pull but without its API version
        // prefix: a pull on /v1.44/images/create is followed by a load on /images/load.
        load->url.path = "/images/load";
        load->host = req->host;
        load->header.Set("Content-Type", "application/x-tar");
        load->body = reader;
        // The length is unknown because the archive is still being written while it is sent.
        load->content_length = -1;
        // The upload has no deadline of its own; the fetch ends with the call.
        load->ctx = base::WithoutCancel(req->ctx);
        // Ends the upload and the archive task, and waits for the task: its
        // writes fail on the closed pipe and its fetch ends with its context.
        auto closeBoth = [reader = reader, writer = writer, stop_fetch = stop_fetch, archive_task] {
          reader->Close().Ignore();
          writer->CloseWithError(base::ErrClosedPipe()).Ignore();
          stop_fetch();
          // The wait has to come last: a task blocked on writing to the pipe or on a registry read
          // returns only after the steps above.
          archive_task.Wait();
        };
        auto resp = next->RoundTrip(load);
        if (!resp) {
          closeBoth();
          return base::Wrapf(resp.error(), "unable to load image '{}'", name);
        }
        // The answer is read to its end before closeBoth, as the engine may begin to answer while
        // it still takes in the archive; closing the pipe first could cut off the upload.
        auto failure = LoadError(*(*resp)->body);
        (*resp)->body->Close().Ignore();
        closeBoth();
        // The status is judged before the stream's message, so a 500 is reported as "500 Internal
        // Server Error" and the text of its body is not passed on.
        if ((*resp)->status != 200) {
          return base::Errorf("unable to load image '{}': {} {}", name, (*resp)->status, (*resp)->status_text);
        }
        if (!failure) return base::Wrapf(failure.error(), "unable to load image '{}'", name);
        if (!failure->empty()) return base::Errorf("unable to load image '{}': {}", name, *failure);

        // The engine's load output is not forwarded; the client gets a fresh answer shaped like
        // that of a pull.
        auto out = std::make_shared<base::http::Response>();
        out->status = 200;
        out->status_text = "OK";
        out->request = req;
        out->header.Set("Content-Type", "application/octet-stream");
        out->body = base::http::EmptyBody();
        engine::api::types::jsonmessage::JSONMessage msg;
        msg.Status = "Downloaded newer image for " + name;
        auto encoded = encodeResp(out, msg);
        if (!encoded) {
          logger.Warn("Unable to marshal JSON message", "err", encoded.error());
          // The image is already loaded at this point, so a message that cannot be encoded still
          // leaves the pull a success, with an empty object as its body.
          return ReplaceBody(out, "{}");
        }
        return encoded;
      });
}

}  // namespace agent::velkor::registry
