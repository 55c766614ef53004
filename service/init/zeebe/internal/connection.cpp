#include "service/init/zeebe/internal/connection.h"

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

namespace dravik::service::zeebe::internal {
namespace {

// Where Debian, Fedora, openSUSE and Alpine keep the system's trust roots.
constexpr const char* kSystemRootFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

constexpr std::string_view kPemCertificate = "-----BEGIN CERTIFICATE-----";

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::chrono::system_clock::time_point ToSystem(SteadyClock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - SteadyClock::now());
}

}  // namespace

std::string CodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

Error StatusError(const grpc::Status& status) {
  return Error(std::make_shared<RpcError>(status.error_code(), status.error_message()));
}

grpc::ChannelArguments ChannelArgs(const ClientSettings& settings) {
  grpc::ChannelArguments args;
  const auto ms = std::min<int64_t>(settings.keep_alive.count(), std::numeric_limits<int>::max());
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(ms));
  args.SetUserAgentPrefix("dravik-zeebe");
  // gRPC's own reconnect back-off grows from 1 s by 1.6 up to 120 s: after a long outage
  // the channel would try again only minutes after the gateway is back, and calls on it
  // fail at once meanwhile. Capped here, attempts come at most 4.8 s apart (gRPC spreads
  // each wait by 20 %), within the worker's own 5 s back-off.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectBackoff.count()));
  // The gateway bounds its messages; one above gRPC's 4 MB default would end the
  // whole activation stream, and every job it carries would wait for its time-out.
  args.SetMaxReceiveMessageSize(-1);
  // gRPC itself skips its proxy only for hosts on "no_proxy" (and no "*"): the
  // other lists are decided in the settings.
  if (settings.bypass_proxy) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(const ClientSettings& settings) {
  if (settings.use_plaintext) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions tls;  // gRPC negotiates TLS 1.2 at the lowest
  if (!settings.ca_certificate_path.empty()) {
    errno = 0;
    auto pem = ReadFile(settings.ca_certificate_path);
    if (!pem)
      return errors::Errorf("cannot read the CA certificate file %s: %s", settings.ca_certificate_path,
                            errors::ErrnoText(errno ? errno : EIO));
    if (pem->find(kPemCertificate) == std::string::npos)
      return errors::Errorf("the CA certificate file %s holds no PEM certificate", settings.ca_certificate_path);
    tls.pem_root_certs = std::move(*pem);
  } else {
    for (const char* path : kSystemRootFiles) {
      if (auto pem = ReadFile(path); pem && pem->find(kPemCertificate) != std::string::npos) {
        tls.pem_root_certs = std::move(*pem);
        break;
      }
    }
    // None found: gRPC falls back on the roots it ships.
  }
  auto creds = grpc::SslCredentials(tls);
  if (!creds) return errors::Plain("cannot set up TLS credentials");
  return creds;
}

Result<std::shared_ptr<Connection>> Connection::Open(const ClientSettings& settings, const ClientDeps& deps) {
  auto creds = ChannelCredentials(settings);
  if (!creds) return creds.error();
  auto channel = grpc::CreateCustomChannel(settings.gateway_address, *creds, ChannelArgs(settings));
  if (!channel) return errors::Errorf("cannot create a channel to %s", settings.gateway_address);
  std::unique_ptr<OAuthCredentials> oauth;
  if (settings.oauth) oauth = std::make_unique<OAuthCredentials>(*settings.oauth, deps.fetch_token, deps.clock);
  return std::shared_ptr<Connection>(new Connection(std::move(channel), std::move(oauth)));
}

Connection::Connection(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<OAuthCredentials> oauth)
    : channel_(std::move(channel)), stub_(gateway_protocol::Gateway::NewStub(channel_)), oauth_(std::move(oauth)) {}

Result<std::string> Connection::Prepare(grpc::ClientContext& call, const Context& ctx,
                                        std::optional<std::chrono::milliseconds> limit) {
  std::optional<SteadyClock::time_point> deadline = ctx.Deadline();
  if (limit) {
    const auto own = SteadyClock::now() + *limit;
    if (!deadline || own < *deadline) deadline = own;
  }
  if (deadline) call.set_deadline(ToSystem(*deadline));
  if (!oauth_) return std::string();
  auto header = oauth_->Authorization();
  if (!header) return Error(std::make_shared<RpcError>(grpc::StatusCode::UNAVAILABLE, header.error().Text()));
  call.AddMetadata("authorization", *header);
  return header;
}

bool Connection::Refused(const grpc::Status& status, const std::string& header) {
  if (!oauth_ || status.error_code() != grpc::StatusCode::UNAUTHENTICATED) return false;
  oauth_->Refused(header);
  return true;
}

ActivatedJob FromProto(const gateway_protocol::ActivatedJob& j) {
  ActivatedJob job;
  job.key = j.key();
  job.type = j.type();
  job.processInstanceKey = j.processinstancekey();
  job.bpmnProcessId = j.bpmnprocessid();
  job.processDefinitionVersion = j.processdefinitionversion();
  job.processDefinitionKey = j.processdefinitionkey();
  job.elementId = j.elementid();
  job.elementInstanceKey = j.elementinstancekey();
  job.customHeaders = j.customheaders();
  job.worker = j.worker();
  job.retries = j.retries();
  job.deadline = j.deadline();
  job.variables = j.variables();
  job.tenantId = j.tenantid();
  return job;
}

}  // namespace dravik::service::zeebe::internal
