#include "service/init/logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "service/util/sprintf/sprintf.h"

namespace dravik::service::init::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::string_view kConversions = "aAbBcCdDeFgGhHIjklmMprRsStTuUVwWxXyYzZ";
// Conversions that write only digits, and those that pad digits with blanks;
// the cleaning matches them narrowly so that other files beside the log
// files are left alone. The rest match any run of characters but '/'.
constexpr std::string_view kDigitConversions = "CdgGHIjmMSsuUVwWyY";
constexpr std::string_view kBlankDigitConversions = "ekl";

constexpr std::chrono::minutes kDefaultMaxAge = std::chrono::days(7);
constexpr int64_t kMinutesPerDay = int64_t{24} * 60;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// Beside the link, replaced over it by rename so that the link never goes missing.
constexpr std::string_view kTempLinkSuffix = ".link-tmp";

std::string Reason(int err) { return std::error_code(err, std::generic_category()).message(); }

// Floor division: wall minutes before 1970 still fall into the earlier period.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The local calendar fields of wall minute `wall`, with the zone in force then.
std::tm WallTm(int64_t wall) {
  using namespace std::chrono;
  const sys_days day{days{FloorDiv(wall, kMinutesPerDay)}};
  const int64_t minute = wall - day.time_since_epoch().count() * kMinutesPerDay;
  const year_month_day ymd{day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(minute / 60);
  tm.tm_min = static_cast<int>(minute % 60);
  tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count());
  // The zone fields (%z, %Z, %s) come from the instant of these wall fields;
  // the calendar fields stay as they are, also in a daylight-saving gap.
  std::tm probe = tm;
  probe.tm_isdst = -1;
  const std::time_t t = std::mktime(&probe);
  std::tm zone{};
  if (t != static_cast<std::time_t>(-1) && localtime_r(&t, &zone)) {
    tm.tm_isdst = zone.tm_isdst;
    tm.tm_gmtoff = zone.tm_gmtoff;
    tm.tm_zone = zone.tm_zone;
  }
  return tm;
}

// The conversion comes from the configured file pattern, so the format is built
// here and cannot be a literal.
std::string Strftime(char conversion, const std::tm& tm) {
  const char format[] = {'%', conversion, '\0'};
  char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
#pragma GCC diagnostic pop
  return std::string(buf, n);
}

// Makes `dir` and its missing parents with mode 755 whatever the umask.
Result<void> MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), kDirMode) == 0) {
      if (::chmod(prefix.c_str(), kDirMode) != 0) {
        return errors::Errorf("%s %s: %s", kCreateDirFailed, dir.string(), Reason(errno));
      }
      continue;
    }
    const int err = errno;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errors::Errorf("%s %s: %s", kCreateDirFailed, dir.string(), Reason(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Opens `path` for appending; a file it creates gets mode 644 whatever the
// umask, while an existing file keeps the mode it has.
Result<fd::UniqueFd> OpenAppend(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
  for (;;) {
    fd::UniqueFd file(::open(path.c_str(), kFlags));
    if (file) return file;
    if (errno != ENOENT) break;
    file.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kFileMode));
    if (file) {
      if (::fchmod(file.get(), kFileMode) == 0) return file;
      const int err = errno;  // before the file is closed
      return errors::Errorf("%s %s: %s", kOpenFailed, path, Reason(err));
    }
    if (errno != EEXIST) break;  // made by someone else meanwhile: open it
  }
  return errors::Errorf("%s %s: %s", kOpenFailed, path, Reason(errno));
}

bool InClass(char conversion, char c) {
  const bool digit = c >= '0' && c <= '9';
  if (kDigitConversions.find(conversion) != std::string_view::npos) return digit;
  if (kBlankDigitConversions.find(conversion) != std::string_view::npos) return digit || c == ' ';
  return c != '/';
}

// True when name[pos..] matches parts[i..], then, for the file's own
// component, nothing or a generation ".<digits>".
bool Match(const std::vector<PatternPart>& parts, size_t i, std::string_view name, size_t pos, bool last) {
  if (i == parts.size()) {
    const std::string_view rest = name.substr(pos);
    if (rest.empty()) return true;
    if (!last || rest.size() < 2 || rest[0] != '.') return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  const PatternPart& p = parts[i];
  if (!p.conversion) {
    return name.substr(pos, p.text.size()) == p.text && Match(parts, i + 1, name, pos + p.text.size(), last);
  }
  for (size_t end = pos; end < name.size() && InClass(p.text[0], name[end]); ++end) {
    if (Match(parts, i + 1, name, end + 1, last)) return true;
  }
  return false;
}

// The pattern split at '/' into path components.
std::vector<std::vector<PatternPart>> Components(const std::vector<PatternPart>& pattern) {
  std::vector<std::vector<PatternPart>> out(1);
  for (const auto& p : pattern) {
    if (p.conversion) {
      out.back().push_back(p);
      continue;
    }
    size_t start = 0;
    for (size_t slash; (slash = p.text.find('/', start)) != std::string::npos; start = slash + 1) {
      if (slash > start) out.back().push_back({false, p.text.substr(start, slash - start)});
      out.emplace_back();
    }
    if (start < p.text.size()) out.back().push_back({false, p.text.substr(start)});
  }
  std::erase_if(out, [](const auto& c) { return c.empty(); });
  return out;
}

struct LogFile {
  fs::path path;
  struct stat st;
};

// The regular files that the pattern names, below `dir`, from component `i` on.
void Glob(const std::vector<std::vector<PatternPart>>& comps, size_t i, const fs::path& dir,
          std::vector<LogFile>& out) {
  const bool last = i + 1 == comps.size();
  if (!last && comps[i].size() == 1 && !comps[i][0].conversion) {
    // A directory named as it is ("logs", and "." or "..", which no listing
    // holds): no need to look for it.
    const fs::path path = dir / comps[i][0].text;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Glob(comps, i + 1, path, out);
    return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!Match(comps[i], 0, name, 0, last)) continue;
    const fs::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (last && S_ISREG(st.st_mode)) out.push_back({path, st});
    if (!last && S_ISDIR(st.st_mode)) Glob(comps, i + 1, path, out);
  }
}

system_clock::time_point ModTime(const struct stat& st) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void AddProblem(std::string& problems, const std::string& problem) {
  if (!problems.empty()) problems += "; ";
  problems += problem;
}

}  // namespace

Result<std::vector<PatternPart>> ParsePattern(std::string_view pattern) {
  std::vector<PatternPart> parts;
  const auto literal = [&](std::string_view s) {
    if (parts.empty() || parts.back().conversion) parts.push_back({false, ""});
    parts.back().text += s;
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      literal(pattern.substr(i, 1));
      continue;
    }
    if (++i == pattern.size()) {
      return errors::Errorf("%s: %s", kInvalidPattern, Sprintf("%q ends in a lone %%", pattern));
    }
    const char c = pattern[i];
    if (c == '%') {
      literal("%");
    } else if (c == 'n') {
      literal("\n");
    } else if (c == 't') {
      literal("\t");
    } else if (kConversions.find(c) != std::string_view::npos) {
      parts.push_back({true, std::string(1, c)});
    } else {
      return errors::Errorf("%s: %s", kInvalidPattern,
                            Sprintf("unknown conversion %q in %q", std::string{'%', c}, pattern));
    }
  }
  return parts;
}

Result<std::shared_ptr<RotatingFileWriter>> RotatingFileWriter::New(RotateOptions options) {
  const std::chrono::minutes max_age = std::max(options.max_age, std::chrono::minutes(0));
  if (max_age.count() > 0 && options.rotation_count > 0) return errors::Plain(std::string(kBothCleaningRules));
  auto pattern = ParsePattern(options.output_file + std::string(kPeriodSuffix));
  if (!pattern) return pattern.error();
  const std::chrono::minutes age_rule = max_age.count() == 0 && options.rotation_count == 0 ? kDefaultMaxAge : max_age;
  return std::shared_ptr<RotatingFileWriter>(new RotatingFileWriter(std::move(options), std::move(*pattern), age_rule));
}

RotatingFileWriter::RotatingFileWriter(RotateOptions options, std::vector<PatternPart> pattern,
                                       std::chrono::minutes max_age)
    : options_(std::move(options)), pattern_(std::move(pattern)), max_age_(max_age) {}

RotatingFileWriter::~RotatingFileWriter() = default;

int64_t RotatingFileWriter::PeriodStart(system_clock::time_point t) const {
  using namespace std::chrono;
  const std::tm tm = service::logger::LocalTime(t);
  const sys_days day{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  // Counted from 1970-01-01 00:00 on the wall clock, so a period that divides
  // a day starts at local midnight.
  const int64_t wall = day.time_since_epoch().count() * kMinutesPerDay + int64_t{tm.tm_hour} * 60 + tm.tm_min;
  const int64_t period = std::max<int64_t>(options_.rotation_time.count(), 1);
  return FloorDiv(wall, period) * period;
}

std::string RotatingFileWriter::PeriodName(system_clock::time_point t) const { return NameOf(PeriodStart(t)); }

std::string RotatingFileWriter::NameOf(int64_t period) const {
  const std::tm tm = WallTm(period);
  std::string name;
  for (const auto& p : pattern_) name += p.conversion ? Strftime(p.text[0], tm) : p.text;
  return name;
}

Result<void> RotatingFileWriter::OpenPeriod(int64_t period, int generation) {
  const std::string base = NameOf(period);
  for (;; ++generation) {
    const std::string path = generation == 0 ? base : Sprintf("%s.%d", base, generation);
    if (auto r = MakeDirs(fs::path(path).parent_path()); !r) return r;
    auto file = OpenAppend(path);
    if (!file) return file.error();
    struct stat st {};
    const int64_t size = ::fstat(file->get(), &st) == 0 ? st.st_size : 0;
    // A file already full from an earlier run is passed over, not appended to.
    if (options_.rotation_size > 0 && size >= options_.rotation_size) continue;
    fd_ = std::move(*file);
    path_ = path;
    period_ = period;
    generation_ = generation;
    size_ = size;
    return {};
  }
}

void RotatingFileWriter::AfterSwitch(system_clock::time_point now) {
  std::string problems;

  const fs::path link(options_.output_file);
  const fs::path file(path_);
  // A name beside the link keeps working when the directory is moved; a file
  // in another directory is named in full (the error overload never throws).
  std::error_code ec;
  const std::string target =
      file.parent_path() == link.parent_path() ? file.filename().string() : fs::absolute(file, ec).string();
  const std::string temp = options_.output_file + std::string(kTempLinkSuffix);
  struct stat existing {};
  if (auto r = MakeDirs(link.parent_path()); !r) {
    AddProblem(problems, r.error().Text());
  } else if (::lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
    // Never replace what is not our link: an old log kept there stays.
    AddProblem(problems, Sprintf("%s exists and is not a link", link.string()));
  } else {
    ::unlink(temp.c_str());  // left over from an interrupted switch
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
      AddProblem(problems, Sprintf("link %s: %s", temp, Reason(errno)));
    } else if (::rename(temp.c_str(), link.c_str()) != 0) {
      AddProblem(problems, Sprintf("rename %s to %s: %s", temp, link.string(), Reason(errno)));
      ::unlink(temp.c_str());
    }
  }

  std::vector<LogFile> files;
  const auto comps = Components(pattern_);
  if (!comps.empty()) Glob(comps, 0, options_.output_file.starts_with('/') ? fs::path("/") : fs::path(), files);
  struct stat current {};
  const bool have_current = ::fstat(fd_.get(), &current) == 0;
  std::erase_if(files, [&](const LogFile& f) {
    return have_current && f.st.st_dev == current.st_dev && f.st.st_ino == current.st_ino;
  });
  std::vector<LogFile> doomed;
  if (max_age_.count() > 0) {
    const auto cutoff = now - max_age_;
    for (const auto& f : files) {
      if (ModTime(f.st) < cutoff) doomed.push_back(f);
    }
  } else if (options_.rotation_count > 0) {
    // Newest first; the current file is one of the files that remain.
    std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
      const auto ta = ModTime(a.st), tb = ModTime(b.st);
      return ta != tb ? ta > tb : a.path > b.path;
    });
    const uint64_t keep = options_.rotation_count - 1;
    if (files.size() > keep) doomed.assign(files.begin() + static_cast<std::ptrdiff_t>(keep), files.end());
  }
  for (const auto& f : doomed) {
    if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) {
      AddProblem(problems, Sprintf("remove %s: %s", f.path.string(), Reason(errno)));
    }
  }

  if (!problems.empty()) {
    (void)service::logger::Stderr()->Write(Sprintf("%s: %s\n", kRotateFailed, problems));
  }
}

Result<void> RotatingFileWriter::WriteCurrent(std::string_view line) {
  auto r = service::logger::FdWriter(fd_.get(), path_).Write(line);
  if (r) {
    size_ += static_cast<int64_t>(line.size());
  } else if (struct stat st{}; ::fstat(fd_.get(), &st) == 0) {
    size_ = st.st_size;  // part of the line may have gone out
  }
  return r;
}

Result<void> RotatingFileWriter::Write(std::string_view line) {
  sync::MutexLock lock(mu_);
  const system_clock::time_point now = options_.clock.get().Wall();
  const int64_t period = PeriodStart(now);
  Result<void> opened;
  if (!fd_ || period != period_) {
    opened = OpenPeriod(period, 0);
  } else if (options_.rotation_size > 0 && size_ >= options_.rotation_size) {
    opened = OpenPeriod(period, generation_ + 1);
  } else {
    return WriteCurrent(line);
  }
  if (!opened) return errors::Wrap(opened.error(), Sprintf("%s: %s", kNoFile, opened.error().Text()));
  AfterSwitch(now);
  return WriteCurrent(line);
}

}  // namespace dravik::service::init::logger
