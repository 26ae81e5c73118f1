// The jobs page offscreen over the real view model: the history the provider
// records (complete, sealed, unpaid, failed with each class of failure,
// cancelled) as rows, the filters and search, the inspector's texts and copy
// buttons, live updates that keep the selection and the place in the list,
// and Clear history.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QAbstractItemModelTester>
#include <QScrollBar>
#include <QSignalSpy>

#include "app/provider_failure_code.h"
#include "app/ui/job_inspector.h"
#include "app/ui/job_row_delegate.h"
#include "app/ui/jobs_list_model.h"
#include "app/ui/jobs_page.h"
#include "app/ui/page_test_support.h"
#include "app/ui/sheets.h"

namespace tolvane {
namespace jobs_page_test {

using namespace std::chrono_literals;
using JobViews::ResultFilter;
using ui::JobInspectorView;
using ui::JobsPage;

// Drives the jobs page through the window, clicking and typing on its widgets, and checks what the
// list, the inspector and the stored history then hold. Test jobs are put into the engine's
// pending list oldest first, and poll() carries them through the view model into the page, which
// shows them newest first. The fixture keeps copies of the records it sent, so a test finds a row
// by record id even after filters or new jobs have moved it. Where page work is queued, pump() has
// to run before the result is checked. The last test leaves the page out and checks the list
// model's change signals directly.
constexpr std::string_view kEmDash = "\xE2\x80\x94";

// A failure of every class the provider reports, as its history records them
// (the raw reason of the failed frame).
struct FailureCase {
  // The class that classify() must give for the reason; checked as the records are built, so a
  // changed classification shows up there with the offending text.
  ProviderFailureCode code;
  // The job type put in the record. Four of the six cases are mlx_llm, which the counts for the
  // type filter and the search rely on.
  std::string type;
  // Stored in the record unchanged and expected back word for word in the inspector and in the
  // copied support text.
  std::string reason;
};
// The order matters: case i becomes failed_[i] in the fixture, and tests pick cases by index, such
// as 2 for the timeout, 3 for the type without a label and 5 for the two-line reason. Add new
// cases at the end and adjust the row, failure and type counts.
const std::vector<FailureCase>& failureCases() {
  static const std::vector<FailureCase> cases{
      {ProviderFailureCode::policyBlocked, "mlx_llm", "policy_blocked: customer data needs an encrypted disk"},
      {ProviderFailureCode::capacityBusy, "cpu_bench", "engine_busy: model cache cleanup"},
      {ProviderFailureCode::executionTimeout, "mlx_llm", "wall-clock cap: lease expired mid-run"},
      {ProviderFailureCode::unsupportedRuntime, "some_new_kind", "No runner for type some_new_kind"},
      {ProviderFailureCode::inputRejected, "mlx_llm", "invalid input: the prompt is empty"},
      {ProviderFailureCode::runnerError, "mlx_llm",
       "Model load failed: model.safetensors is shorter than its header says\nsecond line of the reason"},
  };
  return cases;
}

// Adds job records and lookup helpers to the shared page fixture. The helpers fetch the page and
// the inspector again on each call, so they follow a sheet that was closed and reopened.
class JobsPageTest : public testing::PagesFixture {
 protected:
  JobsPage& page() {
    auto* shown = dynamic_cast<JobsPage*>(window_->pageWidget());
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a reference.
    EXPECT_NE(shown, nullptr);
    return *shown;
  }
  ui::JobsListModel& rows() { return *page().rows(); }
  QStringList rowIds() {
    QStringList out;
    for (int i = 0; i < rows().rowCount(); ++i) out << QString::fromStdString(rows().job(i).id);
    return out;
  }
  // Finds the row now showing a record, or -1 when it is filtered out or unknown. The result holds
  // until the rows next change, so look it up again after a filter or a poll.
  int rowOf(const std::string& id) {
    for (int i = 0; i < rows().rowCount(); ++i) {
      if (rows().job(i).id == id) return i;
    }
    return -1;
  }
  // Reads the row as a screen reader would get it: one string joining the verb, the outcome, the
  // reason or run time, and the age.
  QString summaryOf(int row) { return rows().data(rows().index(row), Qt::AccessibleTextRole).toString(); }

  // The run script's four jobs and every kind of failure, oldest first, as
  // the engine hands them over; polled into the history.
  void recordTheProvidersJobs() {
    // Their times as of the poll that takes them.
    const Instant seen = now().advancedBy(AppViewModel::kPollInterval);
    // Hides the fixture's own ago(), which counts from the current clock. Here times count from
    // one poll interval later, so a job built with ago(15) reads "15s ago" once the poll has taken
    // it.
    const auto ago = [seen](double seconds) { return seen.advancedBy(std::chrono::duration<double>(-seconds)); };
    // The last argument marks an unpaid test job; among these records it is true for sealedBench_
    // alone.
    plainBench_ = JobRecord::completed("cpu_bench", "cpu_bench", ago(600), ago(598), 2.4, false);
    sealedBench_ = JobRecord::completed("cpu_bench", "cpu_bench:xpc_no_network", ago(500), ago(497), 3.1, true);
    chat_ = JobRecord::completed("mlx_llm", "mlx_llm:xpc_no_network", ago(400), ago(215), 185, false);
    engine_->pending = {plainBench_, sealedBench_, chat_};
    // Starts the list afresh so that its indexes match failureCases() even if a test records the
    // jobs twice.
    failed_.clear();
    double at = 300;
    for (const auto& failure : failureCases()) {
      // The reason is part of the message because the loop would otherwise not tell which case
      // failed.
      EXPECT_EQ(classify(failure.reason), failure.code) << failure.reason;
      failed_.push_back(JobRecord::failed(failure.type, ago(at), ago(at - 2), failure.reason));
      // Six failures start 300, 290, 280, 270, 260 and 250 seconds ago and last two seconds each.
      // The last ends 248 seconds ago, before the cancelled job starts at 220, so the batch stays
      // oldest first.
      at -= 10;
    }
    // A cancellation is stored as a failed job whose reason says so. It therefore counts as the
    // seventh failure, at index 6 of failed_, after the six classified ones.
    cancelled_ = JobRecord::failed("cpu_bench", ago(220), ago(219), "Task cancelled");
    failed_.push_back(cancelled_);
    engine_->pending.insert(engine_->pending.end(), failed_.begin(), failed_.end());
    // Runs from 200 to 15 seconds ago, which is 185 seconds or 3m 5s. It finishes last, so it must
    // be queued last to become row 0.
    sealedChat_ = JobRecord::completed("mlx_llm", "mlx_llm:xpc_no_network", ago(200), ago(15), 185, false);
    engine_->pending.push_back(sealedChat_);
    poll();
  }

  // Looks up the view inside the sheet that is open now. The reference ends with that sheet: call
  // this again after closing and reopening.
  JobInspectorView& inspector() {
    EXPECT_NE(page().inspector(), nullptr);
    auto* view = page().inspector()->findChild<JobInspectorView*>();
    EXPECT_NE(view, nullptr);
    return *view;
  }
  static QString textOf(QWidget& root, const QString& name) {
    auto* label = root.findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<none>");
  }
  // Each fact row names its value label "value", so the search starts from the named row; from the
  // whole sheet it could find another row's label.
  static QString factValue(QWidget& root, const QString& rowName) {
    auto* row = root.findChild<QWidget*>(rowName);
    return row ? textOf(*row, QStringLiteral("value")) : QStringLiteral("<none>");
  }

  // Copies of what was queued, kept so that tests can compare ids and reasons with what the page
  // shows.
  JobRecord plainBench_, sealedBench_, chat_, cancelled_, sealedChat_;
  // The six cases in the order of failureCases(), then cancelled_.
  std::vector<JobRecord> failed_;
};

TEST_F(JobsPageTest, AFreshPageOnAnEmptyHistory) {
  start(AppRouter::Page::jobs);
  EXPECT_EQ(window_->pageWidget()->objectName(), QStringLiteral("jobsPage"));
  EXPECT_GE(earningsLoads_, 1) << "the page reloads the earnings when it appears";
  EXPECT_TRUE(page().outcomeButton(ResultFilter::all)->isChecked());
  EXPECT_EQ(page().whenPicker()->currentText(), QStringLiteral("All time"));
  EXPECT_EQ(page().typeChip()->text(), QStringLiteral("Any kind of work"));
  EXPECT_TRUE(page().searchField()->text().isEmpty());
  EXPECT_EQ(page().searchField()->placeholderText(), QStringLiteral("Search by job ID"));

  EXPECT_TRUE(page().showingEmptyState());
  EXPECT_EQ(page().emptyHeadline()->text(), QStringLiteral("You'll see your work history here."));
  // isVisibleTo() asks whether the widget would show if the page did, so the answer does not
  // depend on the window being on screen.
  EXPECT_FALSE(page().clearFiltersButton()->isVisibleTo(&page()));
  EXPECT_EQ(page().emptyHint()->text(), QStringLiteral("New jobs arrive when Balanced mode says your computer has room."));
  EXPECT_EQ(page().paidJobs()->text(), ui::qtText(kEmDash));
  EXPECT_EQ(page().averageTime()->text(), QStringLiteral("\u2013"));
  EXPECT_EQ(page().failedToday()->text(), QStringLiteral("0"));
  // With no failures the figure keeps the ordinary text colour; the test with recorded failures
  // expects the negative one.
  EXPECT_EQ(page().failedToday()->palette().color(QPalette::WindowText), ui::color(TV::text));
  testing::capture("views", *window_, "jobs-empty-history");

  // Works on a copy of the current settings so that the save changes just this one, and the new
  // hint can be put down to it.
  RoutineConfig idleOnly = model_->state().routineConfig;
  idleOnly.idleOnlyMode = true;
  model_->saveRoutineConfig(idleOnly);
  pump();
  EXPECT_EQ(page().emptyHint()->text(), QStringLiteral("New jobs arrive when your computer is idle and on power."));
}

// At 800x600 the search field keeps room for its whole placeholder: it takes
// its own line under the filters, and goes back beside them when wide.
TEST_F(JobsPageTest, TheSearchFieldFitsItsPlaceholderAt800x600) {
  start(AppRouter::Page::jobs);
  // The field fits when it is at least as wide as the placeholder text plus 20 pixels for the
  // space around it, and when its right edge, in page coordinates, lies inside the page. The
  // second part catches a field that is wide enough but pushed out of view.
  const auto fits = [&] {
    QLineEdit* search = page().searchField();
    const int needed = search->fontMetrics().horizontalAdvance(search->placeholderText()) + 20;
    return search->isVisible() && search->width() >= needed &&
           search->mapTo(&page(), QPoint(search->width(), 0)).x() <= page().width();
  };
  window_->resize(800, 600);
  pump();
  EXPECT_TRUE(fits()) << page().searchField()->width();
  testing::capture("views", *window_, "jobs-page-800x600");
  window_->resize(1280, 800);
  pump();
  EXPECT_TRUE(fits()) << page().searchField()->width();
  // Equal y positions mean the field is back in the filters' line; the width alone would pass in
  // either layout.
  EXPECT_EQ(page().searchField()->y(), page().typeChip()->y()) << "beside the filters when there is room";
}

TEST_F(JobsPageTest, TheProvidersJobsAsRowsFiltersAndFigures) {
  start(AppRouter::Page::jobs);
  recordTheProvidersJobs();
  // Three completed jobs, six classified failures, the cancelled job and the final chat make
  // eleven.
  ASSERT_EQ(rows().rowCount(), 11);
  EXPECT_FALSE(page().showingEmptyState());
  // Newest first, as the view model records them.
  EXPECT_EQ(rows().job(0).id, sealedChat_.id);
  EXPECT_EQ(rows().job(10).id, plainBench_.id);

  // Row texts: the verb, the outcome, the reason or the run time, how long ago.
  EXPECT_EQ(rows().data(rows().index(0), Qt::DisplayRole).toString(), QStringLiteral("Answered with a chat model"));
  EXPECT_EQ(summaryOf(0), QStringLiteral("Answered with a chat model, succeeded, took 3m 5s, 15s ago"));
  // The job ended 497 seconds ago, a little over 8 minutes, and the age drops the remainder.
  // Likewise 219 seconds for the cancelled job reads 3m, not 4m.
  EXPECT_EQ(summaryOf(rowOf(sealedBench_.id)),
            QStringLiteral("Ran a quick check, succeeded, unpaid test job, took 3s, 8m ago"));
  EXPECT_EQ(summaryOf(rowOf(cancelled_.id)), QStringLiteral("Ran a quick check, failed, Task cancelled, 3m ago"));
  EXPECT_EQ(summaryOf(rowOf(failed_[2].id)),
            QStringLiteral("Answered with a chat model, failed, wall-clock cap: lease expired mid-run, 4m ago"));
  EXPECT_EQ(summaryOf(rowOf(failed_[3].id)), QStringLiteral("Finished a task, failed, No runner for type some_new_kind, 4m ago"))
      << "a kind without a label";
  EXPECT_EQ(rows().data(rows().index(0), Qt::AccessibleDescriptionRole).toString(),
            QStringLiteral("Opens the details for this job"));

  // The figures ignore the filters: seven failures today turn FAILED red.
  EXPECT_EQ(page().failedToday()->text(), QStringLiteral("7"));
  EXPECT_EQ(page().failedToday()->palette().color(QPalette::WindowText), ui::color(TV::negative));
  // The four successful runs took 2.4, 3.1, 185 and 185 seconds, 375.5 in all, so about 94 seconds
  // each, shown as 1m. The unpaid run counts: without it the mean would pass two minutes. Failed
  // runs do not, as their one or two seconds would pull it below one.
  EXPECT_EQ(page().averageTime()->text(), QStringLiteral("1m"));
  EXPECT_EQ(page().paidJobs()->text(), ui::qtText(kEmDash)) << "no earnings summary has loaded";
  testing::capture("views", *window_, "jobs-page");

  // Outcome.
  page().outcomeButton(ResultFilter::failed)->click();
  pump();
  EXPECT_EQ(rows().rowCount(), 7);
  for (int i = 0; i < rows().rowCount(); ++i) EXPECT_EQ(rows().job(i).status, JobRecord::JobStatus::failed);
  testing::capture("views", *window_, "jobs-page-failed");

  // The type menu: every kind of the history once, by title; then failed chats only.
  QStringList items;
  for (QAction* action : page().typeMenu()->actions()) items << (action->isSeparator() ? QStringLiteral("--") : action->text());
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments. The
  // type without a label appears as its id in words.
  EXPECT_EQ(items, (QStringList{"Everything", "--", "Running a chat model", "Running a quick check", "Some new kind"}));
  for (QAction* action : page().typeMenu()->actions()) {
    if (action->text() == QStringLiteral("Running a chat model")) action->trigger();
  }
  pump();
  EXPECT_EQ(page().typeChip()->text(), QStringLiteral("Running a chat model"));
  // The outcome filter is still on failed, so this shows that the filters combine: six chat jobs
  // are in the history, and the two that succeeded stay out.
  EXPECT_EQ(rows().rowCount(), 4);
  for (int i = 0; i < rows().rowCount(); ++i) {
    EXPECT_EQ(rows().job(i).type, "mlx_llm");
    EXPECT_EQ(rows().job(i).status, JobRecord::JobStatus::failed);
  }

  // Time window and search, each keystroke at once.
  page().outcomeButton(ResultFilter::all)->click();
  // The first action is "Everything", which removes the type filter. Outcome and type must both be
  // back at their defaults before the search counts below, which cover the whole history.
  page().typeMenu()->actions().front()->trigger();
  pump();
  EXPECT_EQ(page().typeChip()->text(), QStringLiteral("Any kind of work"));
  QTest::keyClicks(page().searchField(), QStringLiteral("LLM"));
  // Four failed and two completed chat jobs. No pump() is needed, as the list follows each key
  // press directly.
  EXPECT_EQ(rows().rowCount(), 6) << "the raw kind mlx_llm, in any case";
  page().searchField()->clear();
  // Six characters in upper case check that part of an id is enough and that case does not matter.
  // Another id could contain the same characters, so the test asks for at least one row and looks
  // at the first, where the newest job stays.
  QTest::keyClicks(page().searchField(), QString::fromStdString(sealedChat_.id.substr(0, 6)).toUpper());
  ASSERT_GE(rows().rowCount(), 1);
  EXPECT_EQ(rows().job(0).id, sealedChat_.id) << "by id";
  page().searchField()->clear();
  page().whenPicker()->setCurrentIndex(page().whenPicker()->findText(QStringLiteral("Today")));
  // All the jobs started within the last ten minutes, so Today keeps all eleven as long as the
  // test clock stands at least that far past local midnight.
  EXPECT_EQ(rows().rowCount(), 11);

  // Nothing matches: the empty state offers to clear the filters, which restores all four.
  page().outcomeButton(ResultFilter::success)->click();
  QTest::keyClicks(page().searchField(), QStringLiteral("no such job"));
  EXPECT_TRUE(page().showingEmptyState());
  EXPECT_EQ(page().emptyHeadline()->text(), QStringLiteral("No jobs match those filters."));
  EXPECT_TRUE(page().clearFiltersButton()->isVisibleTo(&page()));
  EXPECT_FALSE(page().emptyHint()->isVisibleTo(&page()));
  testing::capture("views", *window_, "jobs-page-no-match");
  page().clearFiltersButton()->click();
  EXPECT_TRUE(page().filters().isDefault());
  EXPECT_TRUE(page().outcomeButton(ResultFilter::all)->isChecked());
  EXPECT_EQ(page().whenPicker()->currentText(), QStringLiteral("All time"));
  EXPECT_TRUE(page().searchField()->text().isEmpty());
  EXPECT_EQ(rows().rowCount(), 11);
}

TEST_F(JobsPageTest, TheInspectorShowsEveryFieldAndCopiesIds) {
  start(AppRouter::Page::jobs);
  recordTheProvidersJobs();

  // A click on the sealed chat's row opens its inspector.
  auto* list = page().list();
  // The click goes to the viewport because that is the widget that receives a list's mouse events,
  // and visualRect() gives positions in its coordinates.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(rows().index(0)).center());
  pump();
  ASSERT_NE(page().inspector(), nullptr);
  ASSERT_TRUE(page().selected());
  EXPECT_EQ(page().selected()->id, sealedChat_.id);
  JobInspectorView& sheet = inspector();
  EXPECT_EQ(sheet.size(), QSize(520, 460));
  EXPECT_EQ(textOf(sheet, QStringLiteral("statusBadge")), QStringLiteral("SUCCESS"));
  EXPECT_EQ(textOf(sheet, QStringLiteral("title")), QStringLiteral("Running a chat model"));
  EXPECT_EQ(textOf(sheet, QStringLiteral("description")),
            QStringLiteral("Generates text from a language model on this computer."));
  EXPECT_EQ(textOf(sheet, QStringLiteral("summary")),
            QStringLiteral("Your computer answered with a chat model in 3m 5s."));
  EXPECT_EQ(factValue(sheet, QStringLiteral("fact-started")), ui::qtText(JobViews::mediumDateShortTime(ago(200))));
  EXPECT_EQ(factValue(sheet, QStringLiteral("fact-finished")), ui::qtText(JobViews::mediumDateShortTime(ago(15))));
  EXPECT_EQ(factValue(sheet, QStringLiteral("fact-took")), QStringLiteral("3m 5s"));
  // A paid, successful job has no Pay row, no failure block and no support button; the later parts
  // of this test open records that do have them.
  EXPECT_EQ(sheet.findChild<QWidget*>(QStringLiteral("fact-pay")), nullptr);
  EXPECT_EQ(sheet.findChild<QWidget*>(QStringLiteral("failureBlock")), nullptr);
  EXPECT_EQ(sheet.copySupportButton(), nullptr);
  EXPECT_FALSE(sheet.technicalShown());
  EXPECT_EQ(sheet.technicalToggle()->text(), QStringLiteral("Show technical details"));
  EXPECT_EQ(sheet.technicalToggle()->property("chevron").toString(), QStringLiteral("chevron.right"));
  EXPECT_FALSE(sheet.technicalRows()->isVisibleTo(&sheet));
  testing::capture("views", *page().inspector(), "jobs-inspector-sealed-chat");

  sheet.technicalToggle()->click();
  pump();
  EXPECT_EQ(sheet.technicalToggle()->text(), QStringLiteral("Hide technical details"));
  EXPECT_EQ(sheet.technicalToggle()->property("chevron").toString(), QStringLiteral("chevron.down"));
  EXPECT_TRUE(sheet.technicalRows()->isVisibleTo(&sheet));
  EXPECT_EQ(factValue(sheet, QStringLiteral("tech-0")), QString::fromStdString(sealedChat_.id));
  EXPECT_EQ(factValue(sheet, QStringLiteral("tech-1")), QStringLiteral("mlx_llm"));
  EXPECT_EQ(factValue(sheet, QStringLiteral("tech-2")), QStringLiteral("mlx_llm:xpc_no_network"));
  // The caption and the value are joined in one accessible name, so the row is read out as a
  // whole.
  EXPECT_EQ(sheet.findChild<QWidget*>(QStringLiteral("tech-0"))->accessibleName(),
            QStringLiteral("Local record ID: ") + QString::fromStdString(sealedChat_.id));
  EXPECT_EQ(sheet.copyIdButton()->accessibleName(), QStringLiteral("Copy local record id"));
  sheet.copyIdButton()->click();
  EXPECT_EQ(clipboardText(), QString::fromStdString(sealedChat_.id));
  QTest::qWait(200);  // the rows finish easing open
  testing::capture("views", *page().inspector(), "jobs-inspector-sealed-chat-technical");

  // Escape closes it as Done does; the same row opens it again, collapsed.
  QTest::keyClick(page().inspector(), Qt::Key_Escape);
  pump();
  EXPECT_FALSE(page().selected());
  // The page holds the sheet through a QPointer, which turns null when the sheet is destroyed.
  // From here on the reference named sheet is dead and must not be used.
  EXPECT_EQ(page().inspector(), nullptr);
  page().open(0);
  ASSERT_NE(page().inspector(), nullptr);
  // The details were open when the sheet closed, so a collapsed view shows that this state is not
  // carried over to the next sheet.
  EXPECT_FALSE(inspector().technicalShown());
  inspector().doneButton()->click();
  pump();
  EXPECT_FALSE(page().selected());

  // A failure: its reason exactly as stored, and the support summary to copy.
  const JobRecord& blocked = failed_[0];
  page().open(rowOf(blocked.id));
  JobInspectorView& failed = inspector();
  EXPECT_EQ(textOf(failed, QStringLiteral("statusBadge")), QStringLiteral("FAILED"));
  EXPECT_EQ(textOf(failed, QStringLiteral("summary")),
            QStringLiteral("Your computer tried to handle a running a chat model task but something went wrong."));
  EXPECT_EQ(textOf(failed, QStringLiteral("reason")), QString::fromStdString(*blocked.failureReason));
  // A failed job shows a dash for its run time although its start and finish are both recorded.
  EXPECT_EQ(factValue(failed, QStringLiteral("fact-took")), ui::qtText(kEmDash));
  ASSERT_NE(failed.copySupportButton(), nullptr);
  failed.copySupportButton()->click();
  // Both values go into one arg() call, which fills the places together; with two chained calls, a
  // percent sign and digit inside the first value could be taken for a place.
  EXPECT_EQ(clipboardText(), QStringLiteral("Local record %1\nType: mlx_llm\nSummary: %2")
                                 .arg(QString::fromStdString(blocked.id), QString::fromStdString(*blocked.failureReason)));
  testing::capture("views", *page().inspector(), "jobs-inspector-failed");
  page().inspector()->finish();
  pump();

  // An unpaid job has the Pay row; a kind without a label reads its id in words.
  page().open(rowOf(sealedBench_.id));
  EXPECT_EQ(factValue(inspector(), QStringLiteral("fact-pay")), QStringLiteral("Unpaid test job"));
  page().inspector()->finish();
  pump();
  page().open(rowOf(failed_[3].id));
  EXPECT_EQ(textOf(inspector(), QStringLiteral("title")), QStringLiteral("Some new kind"));
  EXPECT_EQ(textOf(inspector(), QStringLiteral("description")), QStringLiteral("A compute task this computer can run."));
  // A multi-line reason shows whole in the inspector.
  page().inspector()->finish();
  pump();
  page().open(rowOf(failed_[5].id));
  EXPECT_EQ(textOf(inspector(), QStringLiteral("reason")), QString::fromStdString(*failed_[5].failureReason));
  page().inspector()->finish();
  pump();
}

TEST_F(JobsPageTest, NewJobsArriveWithoutLosingTheSelectionOrThePlace) {
  start(AppRouter::Page::jobs);
  for (int i = 0; i < 60; ++i) {
    // The jobs start 40 seconds apart, from 3000 down to 640 seconds ago, so they too are queued
    // oldest first and the last one becomes row 0.
    engine_->pending.push_back(JobRecord::completed("cpu_bench", "cpu_bench", ago(3000 - i * 40), ago(2998 - i * 40),
                                                    1.5, false));
  }
  poll();
  ASSERT_EQ(rows().rowCount(), 60);
  auto* list = page().list();
  list->setMaximumHeight(300);  // a window shorter than its history
  pump();
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  // Half way down, there are rows above the view. Jobs inserted at the top would push the visible
  // rows down unless the list corrects its scroll position.
  bar->setValue(bar->maximum() / 2);
  pump();
  const QModelIndex top = list->indexAt(QPoint(1, 1));
  ASSERT_TRUE(top.isValid());
  // Ids and the pixel offset are kept because a plain model index goes stale once rows are
  // inserted: the row in top would then belong to another job.
  const std::string topId = rows().job(top.row()).id;
  const int topOffset = list->visualRect(top).top();
  const std::string chosen = rows().job(top.row() + 2).id;
  list->setCurrentIndex(rows().index(top.row() + 2));

  // Three jobs finish while the owner looks further down the list.
  for (int i = 0; i < 3; ++i) {
    // Another type than the sixty before them, so the type of row 0 tells that a new job is there.
    engine_->pending.push_back(JobRecord::completed("mlx_llm", "mlx_llm", ago(30 - i), ago(20 - i), 10, false));
  }
  poll();
  ASSERT_EQ(rows().rowCount(), 63);
  EXPECT_EQ(rows().job(0).type, "mlx_llm") << "new jobs at the top";
  // This depends on the model inserting rows; a model reset would clear the current index.
  EXPECT_EQ(rows().job(list->currentIndex().row()).id, chosen) << "the selection stays on its job";
  const QModelIndex nowTop = list->indexAt(QPoint(1, 1));
  ASSERT_TRUE(nowTop.isValid());
  EXPECT_EQ(rows().job(nowTop.row()).id, topId) << "the view did not jump";
  // The top row may be partly scrolled out, so the same id is not enough: an equal offset rules
  // out even a shift of a few pixels.
  EXPECT_EQ(list->visualRect(nowTop).top(), topOffset);

  // At the top of the list, new jobs come into view.
  bar->setValue(0);
  pump();
  engine_->pending.push_back(JobRecord::completed("cpu_bench", "cpu_bench", ago(5), ago(1), 4, false));
  poll();
  // The opposite rule to the one above: a list already at the top stays at position 0 and lets the
  // new row in, instead of holding on to the old first row.
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(list->indexAt(QPoint(1, 1)).row(), 0);
  EXPECT_EQ(rows().job(list->currentIndex().row()).id, chosen);

  // Moving the pointer onto a row brings in the hover band.
  QTest::mouseMove(list->viewport(), list->visualRect(rows().index(1)).center());
  EXPECT_EQ(list->hoveredRow(), 1);
}

TEST_F(JobsPageTest, ClearHistoryEmptiesTheListAndTheStoredCopy) {
  start(AppRouter::Page::jobs);
  recordTheProvidersJobs();
  ASSERT_TRUE(defaults_.data("jobHistory"));
  // Read before clearing, so that the later check compares with the stored value and needs no
  // fixed number.
  const auto schema = defaults_.integer("jobHistorySchemaVersion");
  page().clearHistoryButton()->click();
  // Checked before pump() on purpose: the page has to empty during the click itself. The view
  // model's state and the stored copy are checked after it.
  EXPECT_TRUE(page().showingEmptyState()) << "at once, without a prompt";
  EXPECT_EQ(page().emptyHeadline()->text(), QStringLiteral("You'll see your work history here."));
  pump();
  EXPECT_TRUE(model_->state().jobHistory.empty());
  EXPECT_FALSE(defaults_.data("jobHistory"));
  EXPECT_EQ(defaults_.integer("jobHistorySchemaVersion"), schema) << "the schema version stays";
  // The types listed in the menu come from the history, so they go with it.
  EXPECT_TRUE(page().typeMenu()->actions().size() == 2) << "Everything and the divider";

  // New jobs arrive again after it.
  engine_->pending.push_back(JobRecord::completed("cpu_bench", "cpu_bench", ago(5), ago(1), 4, false));
  poll();
  EXPECT_EQ(rows().rowCount(), 1);
}

// The list model applies every change as removals and insertions by record
// id; only a change of order among kept rows resets it.
TEST(JobsListModelTest, ChangesApplyByIdAndResetOnlyWhenTheOrderChanges) {
  testing::pagesTestApp();
  ui::JobsListModel model;
  // Checks the model's signals and row counts at every change and aborts on the first
  // inconsistency, such as an insertion announced for the wrong rows.
  QAbstractItemModelTester checker(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  const auto rows = [](std::initializer_list<const char*> ids) {
    std::vector<JobRecord> out;
    for (const char* id : ids) {
      JobRecord row;
      row.id = id;
      row.type = "cpu_bench";
      out.push_back(row);
    }
    return out;
  };
  // Joins the one-letter ids in row order, so a whole list compares as a short string.
  const auto shown = [&] {
    std::string out;
    for (int i = 0; i < model.rowCount(); ++i) out += model.job(i).id;
    return out;
  };
  const Instant at{1000};
  model.setRows(rows({"c", "b", "a"}), at);
  EXPECT_EQ(shown(), "cba");
  model.setRows(rows({"e", "d", "c", "b", "a"}), at);  // new jobs at the top
  EXPECT_EQ(shown(), "edcba");
  // Drops d and b, which are not neighbours, so this takes two removals.
  model.setRows(rows({"e", "c", "a"}), at);  // a filter keeps some
  EXPECT_EQ(shown(), "eca");
  // Removes a, then inserts f before e, d between e and c, and b at the end: one removal and three
  // insertions around the kept rows e and c.
  model.setRows(rows({"f", "e", "d", "c", "b"}), at);  // both at once
  EXPECT_EQ(shown(), "fedcb");
  EXPECT_EQ(resets.count(), 0);
  // One run for the first fill, one for e and d together, and three in the last change.
  EXPECT_EQ(inserted.count(), 5) << "each contiguous run in one step";
  EXPECT_EQ(removed.count(), 3);
  // Both b and c are kept but swap places, which removals and insertions of other rows cannot
  // express.
  model.setRows(rows({"b", "c"}), at);  // another order: a reset
  EXPECT_EQ(shown(), "bc");
  EXPECT_EQ(resets.count(), 1);
  model.setRows(rows({"x", "x"}), at);  // repeated ids cannot be kept apart: a reset
  EXPECT_EQ(resets.count(), 2);
  model.setRows({}, at);
  EXPECT_EQ(model.rowCount(), 0);
}

}  // namespace jobs_page_test
}  // namespace tolvane
