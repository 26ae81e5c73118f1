/*
 * Decides which URLs, repositories and file patterns model downloads may use, and lists the
 * sources for a manifest file. validate() works from general to specific: scheme, host, user info
 * and port first, then the rule of the host family, and a host that belongs to no family is
 * refused. Refusals are thrown as PolicyError, while the small predicates just answer yes or no.
 * Host names come from ModelArtifactHosts::current() on each call, so an override there takes
 * effect at once.
 */
#include "app/Models/model_artifact_network_policy.h"

#include <boost/url/parse.hpp>

#include "app/Networking/trusted_input_file_type.h"
#include "app/Security/model_artifact_hosts.h"

namespace tolvane::ModelArtifactNetworkPolicy {

namespace {

// Neither '/' nor '%' belongs to the set, so a name made of these characters is one path component
// and holds no escapes.
bool isPolicyNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

bool isHexDigits(std::string_view text, std::size_t count, bool upperToo) {
  if (text.size() != count) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upperToo && c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Exactly 40 hex digits in either case: a branch, a tag or a shortened commit does not pass,
// because what those name can change or be ambiguous.
bool isCommit(std::string_view text) { return isHexDigits(text, 40, true); }

bool isSafeRepositoryComponent(std::string_view text) {
  // Dots are allowed characters, so the two names that mean a folder step must be ruled out
  // separately.
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    if (!isPolicyNameChar(c)) return false;
  }
  return true;
}

// ^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$
bool isDnsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(label.front()) || !alnum(label.back())) return false;
  for (char c : label) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

// The pieces are views into `text`, which has to outlive them. Empty pieces vanish: "/a//b/" gives
// "a" and "b", so a caller that cares about doubled separators must look for them itself.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    // After the last piece this is size + 1, which ends the loop.
    start = end + 1;
  }
  return pieces;
}

// Makes host spellings comparable: ".CDN.Example." becomes "cdn.example". A single trailing dot is
// a legal way to write a full domain name.
std::string trimDots(std::string_view host) {
  std::string lowered = asciiLower(host);
  std::string_view view = lowered;
  while (!view.empty() && view.front() == '.') view.remove_prefix(1);
  while (!view.empty() && view.back() == '.') view.remove_suffix(1);
  return std::string(view);
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isPrimaryHuggingFaceHost(std::string_view host) {
  const auto hosts = ModelArtifactHosts::current();
  const std::string h = trimDots(host);
  return h == hosts.hubMainDomain || h == hosts.hubShortDomain;
}

bool filePathRule(const std::vector<std::string_view>& components, std::size_t from) {
  // A path that stops where the file name should begin is refused, so at least one component must
  // follow the commit.
  if (from >= components.size()) return false;
  for (std::size_t i = from; i < components.size(); ++i) {
    const auto c = components[i];
    if (c.empty() || c == "." || c == ".." || c.find('\\') != std::string_view::npos ||
        c.find('\0') != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isAllowedTolvaneModelPath(const boost::urls::url_view& url) {
  if (url.has_query() || url.has_fragment()) return false;
  const std::string path = url.path();
  const auto components = splitDroppingEmpty(path, '/');
  // The path is decoded before it is split, so an escaped slash yields an extra component and
  // breaks the count of three.
  if (components.size() != 3 || components[0] != "v1" || components[1] != "model-artifacts") return false;
  for (char c : components[2]) {
    if (!isPolicyNameChar(c)) return false;
  }
  return !components[2].empty();
}

bool isAllowedLicenceURL(const boost::urls::url_view& url, const std::string& downloadHost) {
  if (url.has_query() || url.has_fragment()) return false;
  const std::string prefix = "https://" + downloadHost + "/model-licenses/";
  // Compares the URL as written, not its parsed parts. An upper-case scheme or host, an explicit
  // ":443" or a percent escape therefore fails here, even though validate() accepts the first two
  // in general.
  const std::string_view text = url.buffer();
  if (text.substr(0, prefix.size()) != prefix) return false;
  const std::string_view name = text.substr(prefix.size());
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (!isPolicyNameChar(c)) return false;
  }
  return true;
}

}  // namespace

// The kind also serves as the error's numeric code, so reordering the Kind values would change the
// codes callers see.
PolicyError::PolicyError(Kind kind, std::string payload, const std::string& description)
    : DomainError(kDomain, static_cast<int>(kind), description), kind_(kind), payload_(std::move(payload)) {}

PolicyError PolicyError::invalidScheme(std::string scheme) {
  return {Kind::invalidScheme, scheme, "Network scheme '" + scheme + "' is not allowed"};
}
PolicyError PolicyError::hostNotAllowed(std::string host) {
  return {Kind::hostNotAllowed, host, "Network host '" + host + "' is not allowed"};
}
PolicyError PolicyError::portNotAllowed(std::int64_t port) {
  return {Kind::portNotAllowed, std::to_string(port), "Network port '" + std::to_string(port) + "' is not allowed"};
}
PolicyError PolicyError::invalidModelRepository(std::string repository) {
  return {Kind::invalidModelRepository, repository, "Model repository '" + repository + "' is not allowed"};
}
PolicyError PolicyError::invalidModelRevision(std::string revision) {
  return {Kind::invalidModelRevision, revision, "Model revision '" + revision + "' is not an immutable commit"};
}
PolicyError PolicyError::missingHost() { return {Kind::missingHost, "", "Network URL has no host"}; }
PolicyError PolicyError::userInfoNotAllowed() {
  return {Kind::userInfoNotAllowed, "", "Network URL user info is not allowed"};
}
PolicyError PolicyError::invalidModelPath() {
  return {Kind::invalidModelPath, "", "Hugging Face URL is not a model API or artifact path"};
}

bool isHuggingFaceHost(std::string_view host) {
  const auto hosts = ModelArtifactHosts::current();
  const std::string h = trimDots(host);
  for (const std::string& root : {hosts.hubMainDomain, hosts.hubShortDomain}) {
    // The added dot keeps the match on a label boundary: with the root "hub.example",
    // "cdn.hub.example" passes and "myhub.example" does not.
    if (h == root || endsWith(h, "." + root)) return true;
  }
  return false;
}

// Accepts four shapes under the short domain: the large-file label itself, that label followed by
// '-' and more, any name below the chunk-store label, and a five-label regional name. The main
// domain is not among them; validate() handles it by path.
bool isAllowedHuggingFaceRedirectHost(std::string_view host) {
  const auto hosts = ModelArtifactHosts::current();
  const std::string h = trimDots(host);
  const std::string& shortDomain = hosts.hubShortDomain;
  if (h == hosts.largeFileLabel + "." + shortDomain) return true;
  if (h.rfind(hosts.largeFileLabel + "-", 0) == 0 && endsWith(h, "." + shortDomain)) return true;
  const auto labels = splitDroppingEmpty(h, '.');
  // With a two-label short domain the suffix alone has three labels, so more than three means that
  // a real name stands before it.
  if (endsWith(h, "." + hosts.chunkStoreLabel + "." + shortDomain) && labels.size() > 3) return true;
  const auto shortLabels = splitDroppingEmpty(shortDomain, '.');
  // The shape is "a.b.<regional>.<short domain>", whose last two labels are the short domain's.
  // The two free labels in front must be well-formed DNS labels.
  if (labels.size() == 5 && shortLabels.size() == 2 && labels[2] == hosts.regionalLabel &&
      labels[3] == shortLabels[0] && labels[4] == shortLabels[1] && isDnsLabel(labels[0]) && isDnsLabel(labels[1])) {
    return true;
  }
  return false;
}

bool isAllowedHuggingFacePath(std::string_view decodedPath, std::string_view host) {
  // The split below drops empty pieces, so a doubled slash has to be refused here or it would go
  // unnoticed.
  if (decodedPath.find("//") != std::string_view::npos) return false;
  const auto c = splitDroppingEmpty(decodedPath, '/');
  // The shortest accepted form is org/name/resolve/commit/file, five components; the check also
  // makes the fixed indexes below valid.
  if (c.size() < 5) return false;
  // Exactly six components, as in /api/models/org/name/tree/commit, the form of the hub client's
  // listing request.
  if (c.size() == 6 && c[0] == "api" && c[1] == "models" && isSafeRepositoryComponent(c[2]) &&
      isSafeRepositoryComponent(c[3]) && (c[4] == "tree" || c[4] == "xet-read-token")) {
    return isCommit(c[5]);
  }
  // Accepted on the main domain only, with at least seven components: three fixed words, org,
  // name, commit and a file.
  if (c.size() >= 7 && trimDots(host) == ModelArtifactHosts::current().hubMainDomain && c[0] == "api" &&
      c[1] == "resolve-cache" && c[2] == "models" && isSafeRepositoryComponent(c[3]) &&
      isSafeRepositoryComponent(c[4]) && isCommit(c[5])) {
    return filePathRule(c, 6);
  }
  if (isSafeRepositoryComponent(c[0]) && isSafeRepositoryComponent(c[1]) && (c[2] == "resolve" || c[2] == "raw") &&
      isCommit(c[3])) {
    return filePathRule(c, 4);
  }
  return false;
}

void validate(const boost::urls::url_view& url, Scope) {
  if (!url.has_scheme()) throw PolicyError::invalidScheme("");
  const std::string scheme = asciiLower(url.scheme());
  if (scheme != "https") throw PolicyError::invalidScheme(scheme);
  const std::string host = asciiLower(url.host());
  if (!url.has_authority() || host.empty()) throw PolicyError::missingHost();
  if (url.has_userinfo()) throw PolicyError::userInfoNotAllowed();
  // An explicit 443 means the same as no port for https, so both are accepted.
  if (url.has_port() && url.port_number() != 443) throw PolicyError::portNotAllowed(url.port_number());
  const auto hosts = ModelArtifactHosts::current();
  if (host == asciiLower(hosts.makerApiHost)) {
    if (!isAllowedTolvaneModelPath(url)) throw PolicyError::invalidModelPath();
    return;
  }
  if (host == asciiLower(hosts.makerDownloadHost)) {
    if (!isAllowedLicenceURL(url, asciiLower(hosts.makerDownloadHost))) throw PolicyError::invalidModelPath();
    return;
  }
  // The hub's two primary domains are also held to the path rules, given the decoded path so that
  // an escaped ".." is seen as one. For its other hosts the host name alone decides.
  if (isHuggingFaceHost(host)) {
    if (isPrimaryHuggingFaceHost(host)) {
      if (!isAllowedHuggingFacePath(url.path(), host)) throw PolicyError::invalidModelPath();
      return;
    }
    if (!isAllowedHuggingFaceRedirectHost(host)) throw PolicyError::hostNotAllowed(host);
    return;
  }
  throw PolicyError::hostNotAllowed(host);
}

void validate(std::string_view text, Scope scope) {
  // This parser also takes relative references, which then fail in the overload above for want of
  // a scheme, with the same error as text that does not parse.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) throw PolicyError::invalidScheme("");
  validate(boost::urls::url_view(*parsed), scope);
}

void validateModelRepository(const std::string& repository, const std::string& revision,
                             const std::vector<std::string>& patterns) {
  const auto slash = repository.find('/');
  // Requires exactly one slash with text on both sides: "org/name" passes, while "name", "org/"
  // and "a/b/c" do not.
  const bool repositoryOk = slash != std::string::npos && repository.find('/', slash + 1) == std::string::npos &&
                            slash > 0 && slash + 1 < repository.size() &&
                            std::all_of(repository.begin(), repository.end(),
                                        [](char c) { return c == '/' || isPolicyNameChar(c); });
  if (!repositoryOk) throw PolicyError::invalidModelRepository(repository);
  if (!isCommit(revision)) throw PolicyError::invalidModelRevision(revision);
  // One to 32 patterns; an empty list is an error, not a request for every file.
  if (patterns.empty() || patterns.size() > 32) throw PolicyError::invalidModelPath();
  for (const auto& pattern : patterns) {
    // Patterns are matched against flat file names, so separators have no use in them. A null byte
    // would cut the pattern short once it is handed on as a C string.
    if (pattern.empty() || pattern.size() > 256 || pattern.find("..") != std::string::npos ||
        pattern.find('/') != std::string::npos || pattern.find('\\') != std::string::npos ||
        pattern.find('\0') != std::string::npos) {
      throw PolicyError::invalidModelPath();
    }
  }
}

std::optional<boost::urls::url> mirrorURL(std::string_view sha256) {
  // Lower case only, so one digest has one mirror address. A malformed digest yields no mirror
  // rather than an error.
  if (!isHexDigits(sha256, 64, false)) return std::nullopt;
  const std::string text =
      "https://" + ModelArtifactHosts::current().makerApiHost + "/v1/model-artifacts/" + std::string(sha256);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  // The parse result only points into the local text, so the URL must be copied before returning.
  return boost::urls::url(*parsed);
}

std::vector<boost::urls::url> downloadSources(const ModelSnapshotDescriptor::File& file,
                                              const ModelSnapshotDescriptor& descriptor) {
  boost::urls::url primary = descriptor.sourceURL(file);
  // A file that names its own source gets that one alone. Otherwise the mirror is listed ahead of
  // the hub, and a digest that cannot form a mirror address leaves just the hub.
  if (!file.sourceURL) {
    if (auto mirror = mirrorURL(file.sha256)) return {std::move(*mirror), std::move(primary)};
  }
  return {std::move(primary)};
}

}  // namespace tolvane::ModelArtifactNetworkPolicy
