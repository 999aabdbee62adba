/*
 * Builds a made-up training institute from word tables and seeded generators: a data store,
 * image-like files, audit logs and change sets. Helpers take the Rng by reference and advance it,
 * so adding, removing or moving one draw alters what that generator yields afterwards.
 * write_institute puts everything on disk, with make_store supplying data.json, where students
 * come first because calls and payments copy ids from them. make_change_set reads no store; it
 * picks ids by range, so it must get the same InstituteSize that the store was made with.
 */
#include "institute.h"

#include "base/fs.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace orvbench {

namespace {

using sv = std::string_view;

// The declared count of each table must equal its number of entries. Too many entries fail to
// compile, but too few leave empty views at the end, which pick() would return like real words.
// Changing a count also changes which word a given random value selects.
constexpr std::array<sv, 24> FIRST_MR{"राहुल",  "प्रिया",  "स्नेहा",   "अमित",   "सचिन",   "पूजा",
                                      "ओंकार",  "गौरी",   "सायली",   "प्रथमेश", "ऋषिकेश", "वैष्णवी",
                                      "तेजस",   "अक्षय",  "श्रुती",   "मयूर",   "कोमल",   "निखिल",
                                      "अश्विनी", "संकेत", "ज्ञानेश्वर", "दिपाली", "शुभम",   "रोहिणी"};
constexpr std::array<sv, 16> FIRST_EN{"Rahul", "Priya", "Sneha",  "Amit",   "Sachin", "Pooja", "Omkar",  "Gauri",
                                      "Sayali", "Tejas", "Akshay", "Shruti", "Mayur",  "Komal", "Nikhil", "Ashwini"};
constexpr std::array<sv, 18> LAST_MR{"पाटील", "जाधव", "कुलकर्णी", "देशमुख", "शिंदे",   "पवार",
                                     "गायकवाड", "जोशी", "चव्हाण",  "काळे",   "मोरे",    "भोसले",
                                     "कदम",   "साळुंखे", "थोरात",  "घोरपडे", "वाघमारे", "कांबळे"};
constexpr std::array<sv, 12> LAST_EN{"Patil", "Jadhav", "Kulkarni", "Deshmukh", "Shinde", "Pawar",
                                     "Gaikwad", "Joshi", "Chavan",  "Kale",     "More",   "Bhosale"};
constexpr std::array<sv, 14> VILLAGES{"शिरूर",  "बारामती", "इंदापूर", "दौंड",   "सासवड", "जेजुरी", "भोर",
                                      "वाई",    "फलटण",   "कोरेगाव", "राहुरी", "श्रीगोंदा", "पारनेर", "जुन्नर"};
constexpr std::array<sv, 5> TALUKAS{"हवेली", "मुळशी", "खेड", "आंबेगाव", "मावळ"};
constexpr std::array<sv, 4> DISTRICTS{"पुणे", "सातारा", "अहमदनगर", "सोलापूर"};
constexpr std::array<sv, 8> STREETS{"शिवाजी नगर", "गांधी चौक", "स्टेशन रोड", "महात्मा फुले पेठ",
                                    "Lane 4, Shivaji Nagar", "Near Bus Stand", "Market Yard", "Ganesh Colony"};
constexpr std::array<sv, 8> QUALI{"10वी", "12वी", "B.Com", "B.Sc", "BA", "ITI", "Diploma", "12th Science"};
constexpr std::array<sv, 6> SOURCES{"Walk-in", "Facebook", "मित्राकडून", "पत्रक", "WhatsApp", "Google"};
constexpr std::array<sv, 5> STATUS{"Active", "Completed", "Dropped", "Enquiry", "On Hold"};
constexpr std::array<sv, 10> RESPONSES{"Interested",  "Not Interested", "Call Back",    "No Answer",   "Admission Done",
                                       "स्विच ऑफ",    "नंतर कॉल करा",   "फी बद्दल विचारले", "Busy",        "Wrong Number"};
constexpr std::array<sv, 20> NOTES{
    "पुढच्या आठवड्यात फी भरणार आहे",
    "वडिलांशी बोलून कळवतो म्हणाला",
    "फोन उचलला नाही, संध्याकाळी परत करा",
    "कोर्सची माहिती WhatsApp वर पाठवली",
    "Interested in Tally with GST, will visit on Monday with his father",
    "Asked for fee installments of 3 months",
    "परीक्षा संपल्यावर प्रवेश घेणार",
    "बॅचची वेळ सकाळी हवी आहे, कॉलेज दुपारी असते",
    "Already joined another institute in town",
    "भावाला पण कोर्स करायचा आहे, दोघांसाठी सवलत विचारली",
    "Demo lecture attended, liked the lab",
    "मोबाईल बंद आहे",
    "Will confirm after result on 15th",
    "फी कमी करता येईल का असे विचारले",
    "प्रमाणपत्र कधी मिळेल याची चौकशी केली",
    "Shifted to Pune for job, wants online batch",
    "आईने फोन घेतला, मुलगा बाहेर गेला आहे",
    "Needs certificate for government job form",
    "शनिवार-रविवार बॅच विचारली",
    "Paid registration, remaining at admission"};
constexpr std::array<sv, 8> SHORT_NOTES{"फोन उचलला नाही", "स्विच ऑफ", "Busy", "", "नंतर बोलू", "No answer", "", "उद्या या"};
constexpr std::array<sv, 4> MODES{"Cash", "UPI", "Cheque", "Bank Transfer"};
// The length 30 is repeated as a plain number in make_store, in its wrap of the index and its test
// for a suffix, so change those together with this table.
constexpr std::array<sv, 30> COURSE_NAMES{
    "MS-CIT",        "Tally Prime with GST", "Advanced Excel",   "DTP (मराठी टायपिंग)", "English Typing 30 wpm",
    "Marathi Typing 30 wpm", "Python Programming", "Java Full Stack", "Web Design", "Graphic Design",
    "Hardware & Networking", "C Programming", "C++ Programming", "Digital Marketing", "AutoCAD",
    "Photoshop",      "CCC",                  "Spoken English",   "Data Entry Operator", "Office Automation",
    "Android App Development", "SQL Database", "Power BI", "Accounting with Busy", "Video Editing",
    "Kids Computer Basics", "Cyber Security Basics", "Cloud Basics", "React Frontend", "मूलभूत संगणक ज्ञान"};
// make_store lists every one of these in the store's counsellors, so the counsellor of a student
// and the teacher of a batch match an entry there.
constexpr std::array<sv, 6> COUNSELLORS{"सुनीता मॅडम", "प्रशांत सर", "Kavita Shinde", "महेश सर", "Anjali Joshi", "विजय सर"};
constexpr std::array<sv, 4> USERS{"admin", "telecaller1", "telecaller2", "telecaller3"};
constexpr std::array<sv, 6> TIMINGS{"07:00-08:00", "08:00-09:00", "10:00-11:00", "12:00-13:00", "16:00-17:00",
                                    "18:00-19:00"};

// Days since 1970-01-01 to "YYYY-MM-DD" (proleptic Gregorian).
std::string date_of(int days) {
  // Moves day zero to 0000-03-01. With years that start in March, the leap day is the last day of
  // a year and needs no special case. Day 19875 becomes 739343.
  int z = days + 719468;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Division truncates
  // towards zero, so negative values are shifted first to round down. For 739343 the era is 5,
  // leaving day 8858 within it.
  int era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365: (8858 - 6 + 0 - 0) / 365 gives year 24 of the
  // era, so y is 2024.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int y = static_cast<int>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March have lengths that 153 days per five months reproduces exactly. Day 92 of the
  // year gives mp = 462 / 153 = 3, and the next line gives d = 92 - 92 + 1 = 1.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Turns March-based months back into calendar ones: mp 3 is June, while 10 and 11 are January
  // and February. Those two belong to the following calendar year, hence the y + (m <= 2) below.
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return fmt::format("{:04}-{:02}-{:02}", y + (m <= 2), m, d);
}

// Base of the generated dates. Adding rng.below(300) covers 2024-06-01 to 2025-03-27.
constexpr int DAY0 = 19875;  // 2024-06-01

std::string stamp_of(Rng& rng, int day) {
  return fmt::format("{} {:02}:{:02}:{:02}", date_of(day), 9 + rng.below(10), rng.below(60), rng.below(60));
}

std::string person_name(Rng& rng, bool marathi) {
  // The test on marathi comes first, so an English name uses no draw here. The number of draws
  // therefore depends on the kind of name.
  if (marathi && rng.below(3) == 0)  // with the father's name, as forms often have it
    return std::string(rng.pick(FIRST_MR)) + " " + std::string(rng.pick(FIRST_MR)) + " " +
           std::string(rng.pick(LAST_MR));
  if (marathi) return std::string(rng.pick(FIRST_MR)) + " " + std::string(rng.pick(LAST_MR));
  return std::string(rng.pick(FIRST_EN)) + " " + std::string(rng.pick(LAST_EN));
}

std::string mobile(Rng& rng) {
  // The 9 stands twice, so half the numbers start with 9 and a quarter each with 7 and 8.
  static constexpr std::array<char, 4> lead{'7', '8', '9', '9'};
  std::string m(1, rng.pick(lead));
  for (int i = 0; i < 9; ++i) m.push_back(static_cast<char>('0' + rng.below(10)));
  return m;
}

std::string address(Rng& rng) {
  return fmt::format("{}, मु. पो. {}, ता. {}, जि. {} - 41{:04}", rng.pick(STREETS), rng.pick(VILLAGES),
                     rng.pick(TALUKAS), rng.pick(DISTRICTS), rng.below(10000));
}

std::string batch_id(int n) { return fmt::format("BAT{:03}", n); }
std::string payment_id(int n) { return fmt::format("PAY{:05}", n); }

struct StudentBrief {
  std::string id, name, mobile, course;
};

// The number n fixes only the id, the e-mail text and the photo flag; the rest comes from rng.
// size.courses and size.batches must be above zero, since below() takes a remainder by them.
Json make_student(Rng& rng, int n, const InstituteSize& size) {
  bool mr = rng.below(3) != 0;
  int course = rng.below(size.courses);
  int day = DAY0 + rng.below(300);
  Json s;
  s["id"] = student_id(n);
  s["name"] = person_name(rng, mr);
  s["mobile"] = mobile(rng);
  if (rng.below(3) == 0) s["altMobile"] = mobile(rng);
  if (rng.below(3) == 0) s["email"] = fmt::format("student{}@example.in", n);
  s["course"] = std::string(COURSE_NAMES[static_cast<std::size_t>(course)]);
  s["batchId"] = batch_id(1 + rng.below(size.batches));
  s["address"] = address(rng);
  s["fees"] = 3000 + 500 * rng.below(30);
  s["discount"] = rng.below(4) == 0 ? 500 : 0;
  s["admissionDate"] = date_of(day);
  // Born 6000 to 8999 days before DAY0, which makes students about 16 to 24 years old on that day.
  s["dob"] = date_of(DAY0 - 6000 - rng.below(3000));
  s["gender"] = rng.below(2) ? "पुरुष" : "स्त्री";
  s["qualification"] = std::string(rng.pick(QUALI));
  s["counsellor"] = std::string(rng.pick(COUNSELLORS));
  s["source"] = std::string(rng.pick(SOURCES));
  s["status"] = std::string(rng.pick(STATUS));
  s["remarks"] = rng.below(2) ? std::string(rng.pick(NOTES)) : "";
  // Must agree with the naming in write_institute, which gives each student two files. With 200
  // files, students 1 to 100 have a photo.
  s["photo"] = n <= size.media_files / 2;
  // Shares the day with admissionDate, so a record is created on the day of admission, between
  // 09:00 and 18:59.
  s["createdAt"] = stamp_of(rng, day);
  return s;
}

Json make_followup(Rng& rng, int n, const Json& students) {
  // Needs a non-empty array, because below(0) would take a remainder by zero. The id and name are
  // copied from the same record so that they belong together.
  const Json& st = students[static_cast<std::size_t>(rng.below(static_cast<int>(students.size())))];
  int day = DAY0 + rng.below(300);
  Json f;
  f["id"] = followup_id(n);
  f["studentId"] = st["id"];
  f["studentName"] = st["name"];
  f["callDate"] = date_of(day);
  f["response"] = std::string(rng.pick(RESPONSES));
  // One call in three gets a next date, 1 to 14 days after the call.
  if (rng.below(3) == 0) f["nextDate"] = date_of(day + 1 + rng.below(14));
  // Two calls in five get a long note, the others a short one.
  f["note"] = std::string(rng.below(5) < 2 ? rng.pick(NOTES) : rng.pick(SHORT_NOTES));
  f["by"] = std::string(rng.pick(USERS));
  return f;
}

Json make_payment(Rng& rng, int n, const Json& students) {
  const Json& st = students[static_cast<std::size_t>(rng.below(static_cast<int>(students.size())))];
  int day = DAY0 + rng.below(300);
  Json p;
  p["id"] = payment_id(n);
  p["studentId"] = st["id"];
  // Multiples of 500 from 500 to 6000, drawn without regard to the student's fees.
  p["amount"] = 500 * (1 + rng.below(12));
  p["date"] = date_of(day);
  p["mode"] = std::string(rng.pick(MODES));
  p["receiptNo"] = fmt::format("R-{:05}", n);
  p["note"] = rng.below(3) == 0 ? "दुसरा हप्ता" : "";
  p["by"] = std::string(rng.pick(USERS));
  return p;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  // Binary mode keeps image bytes and line ends as they are on every platform.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Also catches a failed open: such a stream stays in its failed state through the write.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Audit lines in the compact form the server writes, oldest first, until
// the file holds at most `bytes` bytes.
void write_audit_file(const fs::path& p, Rng& rng, std::uintmax_t bytes, int day0, const InstituteSize& size) {
  std::string text;
  text.reserve(static_cast<std::size_t>(bytes) + 4096);
  int day = day0;
  // Has no end condition of its own; the size check near the bottom is the only way out.
  for (long k = 0;; ++k) {
    // True for k = 0 too, so the first line is dated day0 + 1, and the date then moves on every
    // 300 lines. Times within a day are drawn at random.
    if (k % 300 == 0) ++day;
    Json e;
    // Out of ten lines, on average five add calls, three edit students, one adds a payment and one
    // is a login.
    int kind = rng.below(10);
    int sn = 1 + rng.below(size.students);
    std::string name = person_name(rng, rng.below(3) != 0);
    if (kind < 5) {
      e["a"] = "add";
      e["c"] = "followups";
      e["id"] = followup_id(1 + rng.below(size.followups));
      e["n"] = name + " — " + date_of(day) + " " + std::string(rng.pick(RESPONSES));
    } else if (kind < 8) {
      e["a"] = "edit";
      e["c"] = "students";
      e["id"] = student_id(sn);
      e["n"] = name + " (" + mobile(rng) + ")";
      Json ch = Json::object();
      // Each changed field maps to an array of two values. The two long addresses make edit lines
      // the bulkiest kind.
      ch["address"] = Json::array({address(rng), address(rng)});
      if (rng.below(2)) ch["status"] = Json::array({"Enquiry", "Active"});
      e["ch"] = std::move(ch);
    } else if (kind < 9) {
      e["a"] = "add";
      e["c"] = "payments";
      e["id"] = payment_id(1 + rng.below(size.payments));
      e["n"] = name + " — ₹" + std::to_string(500 * (1 + rng.below(12))) + " (" + date_of(day) + ")";
    } else {
      std::string u(rng.pick(USERS));
      e["a"] = "login";
      e["c"] = "user";
      e["id"] = u;
      e["n"] = u == "admin" ? "प्रशासक" : u;
    }
    e["t"] = stamp_of(rng, day);
    e["u"] = std::string(rng.pick(USERS));
    e["ip"] = fmt::format("192.168.1.{}", 10 + rng.below(40));
    std::string line = orv::to_compact(e);
    line += orv::EOL;
    // The line that would pass the limit is dropped whole, so the file never ends in half a line.
    // With a limit of 1000, 900 bytes held and a line of 120, the file gets 900 bytes.
    if (text.size() + line.size() > bytes) break;
    text += line;
  }
  write_bytes(p, text);
}

}  // namespace

// The width is a minimum: 7 gives STU0007, while 12345 gives STU12345 uncut.
std::string student_id(int n) { return fmt::format("STU{:04}", n); }
std::string followup_id(int n) { return fmt::format("FOL{:05}", n); }

// The result has exactly the requested length from 24 bytes up: 22 for the head and 2 for the end
// mark.
std::string jpeg_like(Rng& rng, std::size_t bytes) {
  static const unsigned char head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01,
                                       0x01, 0x00, 0x00, 0x48, 0x00, 0x48, 0x00, 0x00, 0xFF, 0xDA};
  // The explicit length is needed because the head contains zero bytes, at which a plain C string
  // would stop.
  std::string out(reinterpret_cast<const char*>(head), sizeof head);
  out.reserve(bytes);
  // Fills eight bytes per draw and leaves at most eight for the single-byte loop. For 153600
  // bytes, 153576 lie between head and end mark: 19196 draws fill all but the last 8. That second
  // loop draws from 0 to 254, so it never yields FF.
  while (out.size() + 8 < bytes - 2) {
    std::uint64_t v = rng.next();
    // Shifting takes the low byte first whatever the byte order of the machine.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  while (out.size() < bytes - 2) out.push_back(static_cast<char>(rng.below(255)));
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(0xD9));
  return out;
}

Json make_store(const InstituteSize& size) {
  Rng rng(20250307);
  Json data = Json::object();
  data["version"] = 1;

  Json courses = Json::array();
  for (int i = 0; i < size.courses; ++i) {
    Json c;
    // Past the table the names repeat with the index added to keep them distinct: index 29 has its
    // plain name, index 30 is the first name followed by 30.
    c["name"] = std::string(COURSE_NAMES[static_cast<std::size_t>(i % 30)]) + (i >= 30 ? fmt::format(" {}", i) : "");
    c["fees"] = 3000 + 500 * rng.below(30);
    c["duration"] = fmt::format("{} महिने", 1 + rng.below(6));
    c["description"] = "प्रात्यक्षिकांसह पूर्ण अभ्यासक्रम, शासनमान्य प्रमाणपत्र";
    courses.push_back(std::move(c));
  }
  data["students"] = Json::array();
  data["followups"] = Json::array();
  data["courses"] = std::move(courses);

  Json counsellors = Json::array();
  for (auto name : COUNSELLORS) counsellors.push_back(Json{{"name", std::string(name)}, {"mobile", mobile(rng)}});
  data["counsellors"] = std::move(counsellors);

  Json batches = Json::array();
  for (int i = 1; i <= size.batches; ++i) {
    Json b;
    b["id"] = batch_id(i);
    b["name"] = fmt::format("{} — {}", COURSE_NAMES[static_cast<std::size_t>(rng.below(size.courses) % 30)],
                            rng.pick(TIMINGS));
    b["course"] = std::string(COURSE_NAMES[static_cast<std::size_t>(rng.below(size.courses) % 30)]);
    b["timing"] = std::string(rng.pick(TIMINGS));
    b["startDate"] = date_of(DAY0 + rng.below(300));
    b["teacher"] = std::string(rng.pick(COUNSELLORS));
    b["capacity"] = 20 + rng.below(20);
    batches.push_back(std::move(b));
  }
  data["batches"] = std::move(batches);

  // Both keys were created above, so looking up followups adds no member while this reference is
  // in use. Payments are built apart and added only after the last use of students, so the
  // reference holds even if adding a member moves the others.
  Json& students = data["students"];
  for (int i = 1; i <= size.students; ++i) students.push_back(make_student(rng, i, size));
  Json& followups = data["followups"];
  for (int i = 1; i <= size.followups; ++i) followups.push_back(make_followup(rng, i, students));
  Json payments = Json::array();
  for (int i = 1; i <= size.payments; ++i) payments.push_back(make_payment(rng, i, students));
  data["payments"] = std::move(payments);

  data["templates"] = Json::array({
      Json{{"id", "TPL1"}, {"name", "फी आठवण"}, {"text", "नमस्कार {name}, आपली उर्वरित फी ₹{due} आहे. कृपया लवकर भरावी."}},
      Json{{"id", "TPL2"}, {"name", "Welcome"}, {"text", "Welcome to the institute, {name}! Your batch starts on {date}."}},
  });
  data["settings"] = Json{{"instName", "ज्ञानदीप कॉम्प्युटर इन्स्टिट्यूट"},
                          {"tagline", "संगणक साक्षरतेचा विश्वासू मार्ग"},
                          {"address", "मेन रोड, शिरूर, जि. पुणे"},
                          {"phone", "9822000000"}};

  Json store;
  store["version"] = 1284;
  store["excelVersion"] = 0;
  store["data"] = std::move(data);
  store["savedBy"] = "admin";
  // A fixed time, not the clock, so the store does not depend on when it is made.
  store["savedAt"] = "2025-03-07 14:05:09";
  return store;
}

void write_institute(const fs::path& dir, const InstituteSize& size) {
  fs::create_directories(dir);
  orv::write_json(dir / "data.json", make_store(size));

  // Media and audit logs have generators of their own, so a change in the number or size of images
  // leaves the logs as they were.
  Rng rng(77);
  fs::create_directories(dir / "media");
  static constexpr std::array<sv, 3> KINDS{"photo", "sign", "seal"};
  for (int i = 0; i < size.media_files; ++i) {
    // Files 0 and 1 are the photo and sign of STU0001, files 2 and 3 those of STU0002, in step
    // with the photo flag in make_student.
    std::string name = student_id(1 + i / 2) + "_" + std::string(KINDS[static_cast<std::size_t>(i % 2)]) + ".jpg";
    write_bytes(dir / "media" / name, jpeg_like(rng, size.media_bytes));
  }

  Rng arng(4242);
  // Both logs draw from one generator, so the old file's size also affects the lines of the
  // current one. At 300 lines a day from DAY0 + 11, the first 45,000 old lines are dated before
  // the current log's first day, DAY0 + 161.
  write_audit_file(dir / "audit_old.jsonl", arng, size.audit_old_bytes, DAY0 + 10, size);
  write_audit_file(dir / "audit.jsonl", arng, size.audit_current_bytes, DAY0 + 160, size);
}

Json make_change_set(const InstituteSize& size, int round, int records) {
  // The seed depends on the round alone, so a round can be repeated and different rounds get
  // different data.
  Rng rng(1000 + static_cast<std::uint64_t>(round));
  Json followups_up = Json::array();
  Json students_up = Json::array();
  for (int k = 0; k < records; ++k) {
    // Of every ten records, two are students (k = 4 and 9), four are new calls (0, 2, 6, 8) and
    // four are edits of calls (1, 3, 5, 7).
    if (k % 5 == 4) {
      // An edited student: the whole record, as the client sends it.
      Json s = make_student(rng, 1 + rng.below(size.students), size);
      s["remarks"] = fmt::format("फेरी {}: {}", round, rng.pick(NOTES));
      students_up.push_back(std::move(s));
    } else {
      Json f;
      bool fresh = k % 2 == 0;
      int sn = 1 + rng.below(size.students);
      // New ids start behind the store's own, and each round has its own block of them. With 50000
      // calls and 10 records, round 2 starts at 50021. The blocks stay apart only if every round
      // uses the same number of records. Edited ids are drawn freely and may repeat within a set.
      f["id"] = fresh ? followup_id(size.followups + 1 + round * records + k) : followup_id(1 + rng.below(size.followups));
      f["studentId"] = student_id(sn);
      f["studentName"] = person_name(rng, true);
      // Later than any call date in the store, which ends at DAY0 + 299.
      f["callDate"] = date_of(DAY0 + 300 + round);
      f["response"] = std::string(rng.pick(RESPONSES));
      f["note"] = fmt::format("फेरी {} — {}", round, rng.pick(NOTES));
      f["by"] = "admin";
      if (fresh) f["_new"] = true;
      followups_up.push_back(std::move(f));
    }
  }
  Json ops = Json::object();
  // Students appear only when there are some, which takes at least five records; followups is
  // present even when its list is empty.
  if (!students_up.empty()) ops["students"] = Json{{"up", std::move(students_up)}};
  ops["followups"] = Json{{"up", std::move(followups_up)}};
  return Json{{"ops", std::move(ops)}};
}

}  // namespace orvbench
