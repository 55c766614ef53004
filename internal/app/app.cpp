#include "internal/app/app.h"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "internal/app/config/config.h"
#include "service/init/logger/logger.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/client.h"
#include "service/logger/logger.h"

namespace dravik::internal::app {
namespace {

namespace logger = service::logger;
using config::C;

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

Result<Wired> BuildInjector() {
  // What is open so far; released newest first when a later step fails.
  service::init::CleanupStack opened;

  auto mongo = service::mongodb::NewMongoDB(C->Mongo);
  if (mongo.error) return *mongo.error;
  opened.Push(mongo.cleanup);

  auto redis = service::redisdb::NewRedisDB(C->Redis);
  if (redis.error) return *redis.error;
  opened.Push(redis.cleanup);

  auto zb = service::zeebe::NewZeebe(C->Zeebe);
  if (zb.error) return *zb.error;
  opened.Push(zb.cleanup);
  model::Stats store{mongo.client, redis.client, zb.client};

  auto mq = service::mq::NewMQ(C->MQ, C->MQTT, C->RabbitMQ);
  if (mq.error) return *mq.error;
  opened.Push(mq.cleanup);

  auto api = service::api::NewClient(redis.client, C->API);
  Wired w;
  w.injector.StatsBll = bll::Stats{store, mq.client, api};
  w.cleanup = opened.Release();
  return w;
}

Result<Cleanup> Init(const Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const Option& apply : opts) apply(o);
  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", C->RunMode, o.Version,
                                 static_cast<int64_t>(::getpid()));

  auto loggerCleanup = service::init::logger::NewLogger(C->Log);
  if (!loggerCleanup) return loggerCleanup.error();
  auto wired = BuildInjector();
  if (!wired) return wired.error();
  // The graph lives as long as the process: the worker refers to it.
  static Injector injector;
  injector = std::move(wired->injector);
  if (auto r = injector.StatsBll.JobHandler(); !r) {
    wired->cleanup();
    return r.error();
  }
  return service::init::Chain({wired->cleanup, *loggerCleanup});
}

Result<void> Run(const Context& ctx, const std::vector<Option>& opts) {
  // The stop signals go to this thread's wait from now on, and every thread
  // started later inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto cleanup = Init(ctx, opts);
  if (!cleanup) return cleanup.error();

  const logger::Entry log = logger::WithContext(ctx);
  while (true) {
    int sig = 0;
    if (sigwait(&stop, &sig) != 0) continue;
    // sigdescr_np: strsignal's text ("Interrupt") without its shared buffer.
    const char* name = ::sigdescr_np(sig);
    log.Infof("接收到信号[%s]", name ? name : "Unknown signal");
    if (sig != SIGHUP) break;
  }
  (*cleanup)();
  log.Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Handler threads may still run: end at once, without static destructors.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace dravik::internal::app
