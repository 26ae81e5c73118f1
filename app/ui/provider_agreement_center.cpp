/*
 * Turns the legal documents reply into an optional prompt and keeps it, with the hold flag and the
 * progress of an acceptance, in one state struct that views redraw from after onChange. refresh()
 * fills or clears the prompt, accept() sends it and swaps it for an accepted version, and the
 * sheet methods only move the presentation flags. The two coroutines suspend only at their API
 * call, so other members can run and change the same state in between.
 */
#include "app/ui/provider_agreement_center.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app/api_client.h"
#include "app/notification_manager.h"

namespace tolvane {

std::optional<std::string> ProviderAgreementPrompt::websiteURL(std::string_view path) {
  // Only a plain path: a scheme, a second slash (another host), a query, a
  // fragment or a backslash could lead the owner somewhere else.
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return std::nullopt;
  if (path.find_first_of("?#\\") != std::string_view::npos) return std::nullopt;
  auto origin = boost::urls::parse_absolute_uri(kWebsiteOrigin);
  auto relative = boost::urls::parse_relative_ref(path);
  if (!origin || !relative) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*origin, *relative, resolved)) return std::nullopt;
  if (resolved.scheme() != "https" || resolved.encoded_host() != origin->encoded_host()) return std::nullopt;
  return std::string(resolved.buffer());
}

std::optional<ProviderAgreementPrompt> ProviderAgreementPrompt::pending(const LegalDocumentsResponse& response) {
  const LegalDocumentsResponse::Document* document = response.pendingProviderAgreement();
  if (!document) return std::nullopt;
  auto url = websiteURL(document->path);
  if (!url) return std::nullopt;
  // The unchecked dereference relies on pendingProviderAgreement() returning only documents that
  // have a version.
  return ProviderAgreementPrompt{*document->version, document->label, std::move(*url), document->enforced};
}

ProviderAgreementCenter::ProviderAgreementCenter(Environment environment) : env_(std::move(environment)) {}

void ProviderAgreementCenter::changed() {
  if (env_.onChange) env_.onChange();
}

void ProviderAgreementCenter::noteEnrollmentState(const std::optional<std::string>& enrollmentState) {
  // An empty optional never equals the constant, so a reply without a state clears the flag.
  state_.withholdsWork = enrollmentState == kPendingAgreement;
  changed();
}

boost::asio::awaitable<void> ProviderAgreementCenter::refresh(std::string token) {
  if (!env_.api) co_return;
  std::optional<LegalDocumentsResponse> response;
  try {
    response = co_await env_.api->legalDocuments(std::move(token));
  } catch (const std::exception&) {
    co_return;  // silent; the next trigger tries again
  }
  // Stored before the notification is composed, because held() reads the new prompt's enforced
  // flag to choose the body.
  state_.pending = ProviderAgreementPrompt::pending(*response);
  if (!state_.pending) {
    state_.withholdsWork = false;
    // A confirmation that is up stays until "Done".
    if (!state_.acceptedVersion) state_.isSheetPresented = false;
    changed();
    co_return;
  }
  // insert() reports true only for a version not seen in this run: a second refresh with "2026-01"
  // just updates the prompt.
  if (presentedVersions_.insert(state_.pending->version).second) {
    state_.acceptError.reset();
    state_.isSheetPresented = true;
    if (env_.notifications) {
      env_.notifications->post(NotificationManager::Alert::providerAgreement, std::string(kNotificationTitle),
                               std::string(state_.held() ? kHeldBody : kOpenBody));
    }
  }
  changed();
}

boost::asio::awaitable<void> ProviderAgreementCenter::accept(std::optional<std::string> token) {
  if (!state_.pending || state_.isAccepting) co_return;
  if (!token) {
    state_.acceptError = std::string(kSignInAgain);
    changed();
    co_return;
  }
  // Set before the request suspends, so a second accept() meanwhile stops at the guard above.
  state_.isAccepting = true;
  state_.acceptError.reset();
  // A copy, since a refresh() during the request may replace or clear the pending prompt.
  const ProviderAgreementPrompt kept = *state_.pending;
  changed();
  std::optional<LegalAcceptResponse> reply;
  std::optional<std::string> failure;
  if (!env_.api) {
    failure = "The control plane is not available.";
  } else {
    try {
      reply = co_await env_.api->acceptProviderAgreement(std::move(*token));
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (failure || !reply->accepted) {
    state_.acceptError = failure ? *failure : std::string(kNotRecorded);
    state_.isAccepting = false;
    changed();
    co_return;
  }
  // The presentation flag is left alone so an open sheet can show its confirmation.
  state_.acceptedVersion = reply->version;
  state_.pending.reset();
  state_.withholdsWork = false;
  presentedVersions_.insert(kept.version);
  state_.isAccepting = false;
  changed();
}

void ProviderAgreementCenter::presentSheet() {
  if (!state_.pending) return;
  state_.isSheetPresented = true;
  changed();
}

void ProviderAgreementCenter::dismissSheet() {
  state_.isSheetPresented = false;
  state_.acceptedVersion.reset();
  changed();
}

void ProviderAgreementCenter::openFullText() {
  if (state_.pending && env_.openUrl) env_.openUrl(state_.pending->url);
}

}  // namespace tolvane
