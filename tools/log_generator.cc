/*
 * Generates a synthetic combat log of at least the requested size and returns a summary of what it
 * wrote. write_combat_log opens the file; Generator::run then alternates trash stretches and boss
 * pulls until the byte count is reached and at least three pulls exist, and take_log returns the
 * sizes, zones and pulls. Each line is built in m_line: begin_line starts it, helpers such as
 * unit, spell, advanced, number and fixed add fields, and end_line moves it into m_buffer, which
 * is written to the file past 1 MiB. All randomness comes from one seeded stream, so the order of
 * random draws is part of the output. Units keep their hp, power and position from one line to the
 * next, while m_time_ms moves forward.
 */
#include "log_generator.h"

#include "base/os_error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

namespace quarvane {
namespace {

// Requested bytes per pull. For example, 100 MiB gives 104857600 / 8388608 = 12 pulls.
constexpr std::uint64_t BytesPerPull = 8 << 20;
// Even a size of 0 gets three pulls, because run keeps looping until three encounters are
// recorded.
constexpr std::size_t MinimumPulls = 3;
// The buffer is flushed once it holds this much. Since the check runs after a line is added, the
// buffer can pass this mark by up to one line.
constexpr std::size_t FlushThreshold = 1 << 20;
// Rough length of one line, which pace uses to turn a byte budget into a line count.
constexpr std::uint64_t AverageLineBytes = 260;

// splitmix64: small, fast and the same on every platform, so a seed names one log everywhere.
class Random {
  public:
    // The state is the seed itself, so each seed gives one fixed sequence of draws.
    explicit Random(std::uint64_t seed) : m_state(seed) {}

    // Each call moves the state by a fixed step and returns a mixed copy of it, so every draw
    // consumes exactly one step.
    std::uint64_t next() {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    // bound must be nonzero. The modulo gives a slight bias when bound does not divide 2^64.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    // Both ends are inclusive, and high must be at least low. For example, between(1, 3) is 1 +
    // below(3), which is 1, 2 or 3.
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low + 1)));
    }
    // True for 'percent' of the 100 possible values. For example, chance(45) is true when
    // below(100) is 0..44.
    bool chance(unsigned percent) { return below(100) < percent; }
    // Picks any element with equal odds, using one draw.
    template <typename T, std::size_t N> T const& pick(std::array<T, N> const& items) {
        return items[below(N)];
    }

  private:
    std::uint64_t m_state;
};

// The school is written in hex after the spell name, and again in decimal in damage lines.
struct Spell {
    int id;
    std::string_view name;
    int school;
};

// One player's kit: three direct spells, a periodic spell, a heal and a buff, plus its power type
// and cap. The heal can be NoSpell.
struct Spec {
    std::array<Spell, 3> direct;
    Spell periodic;
    Spell heal;
    Spell buff;
    int power_type;
    int max_power;
};

// An id of 0 marks a missing spell. damage and heal check for it and write a different kind of
// line instead.
constexpr Spell NoSpell{0, "", 0};

// Players take these by index modulo 12. Of the 20 players, the first 8 kits are used twice.
constexpr std::array<Spec, 12> Specs{{
    {{{{133, "Fireball", 0x4}, {11366, "Pyroblast", 0x4}, {108853, "Fire Blast", 0x4}}},
     {12654, "Ignite", 0x4},
     NoSpell,
     {190319, "Combustion", 0x4},
     0,
     250000},
    {{{{585, "Smite", 0x2}, {14914, "Holy Fire", 0x2}, {88625, "Holy Word: Chastise", 0x2}}},
     {139, "Renew", 0x2},
     {2061, "Flash Heal", 0x2},
     {17, "Power Word: Shield", 0x2},
     0,
     250000},
    {{{{12294, "Mortal Strike", 0x1}, {7384, "Overpower", 0x1}, {163201, "Execute", 0x1}}},
     {262115, "Deep Wounds", 0x1},
     NoSpell,
     {107574, "Avatar", 0x1},
     1,
     1000},
    {{{{35395, "Crusader Strike", 0x1}, {255937, "Wake of Ashes", 0x6}, {85256, "Templar's Verdict", 0x2}}},
     {31803, "Censure", 0x2},
     {19750, "Flash of Light", 0x2},
     {31884, "Avenging Wrath", 0x2},
     9,
     5},
    {{{{8921, "Moonfire", 0x40}, {5176, "Wrath", 0x8}, {194153, "Starfire", 0x40}}},
     {774, "Rejuvenation", 0x8},
     {8936, "Regrowth", 0x8},
     {33891, "Incarnation: Tree of Life", 0x8},
     0,
     250000},
    {{{{196819, "Eviscerate", 0x1}, {1752, "Sinister Strike", 0x1}, {315341, "Between the Eyes", 0x1}}},
     {1943, "Rupture", 0x1},
     NoSpell,
     {13750, "Adrenaline Rush", 0x1},
     3,
     100},
    {{{{19434, "Aimed Shot", 0x1}, {185358, "Arcane Shot", 0x40}, {257044, "Rapid Fire", 0x1}}},
     {271788, "Serpent Sting", 0x8},
     NoSpell,
     {288613, "Trueshot", 0x1},
     2,
     100},
    {{{{686, "Shadow Bolt", 0x20}, {116858, "Chaos Bolt", 0x4}, {17962, "Conflagrate", 0x4}}},
     {172, "Corruption", 0x20},
     NoSpell,
     {1122, "Summon Infernal", 0x4},
     0,
     250000},
    {{{{188196, "Lightning Bolt", 0x8}, {51505, "Lava Burst", 0x4}, {8042, "Earth Shock", 0x8}}},
     {188389, "Flame Shock", 0x4},
     {77472, "Healing Wave", 0x8},
     {114050, "Ascendance", 0x8},
     0,
     250000},
    {{{{49020, "Obliterate", 0x10}, {49143, "Frost Strike", 0x10}, {49184, "Howling Blast", 0x10}}},
     {55095, "Frost Fever", 0x10},
     {45470, "Death Strike", 0x1},
     {51271, "Pillar of Frost", 0x10},
     6,
     1000},
    {{{{100780, "Tiger Palm", 0x1}, {107428, "Rising Sun Kick", 0x1}, {113656, "Fists of Fury", 0x1}}},
     {228287, "Mark of the Crane", 0x1},
     {116670, "Vivify", 0x8},
     {137639, "Storm, Earth, and Fire", 0x8},
     3,
     100},
    {{{{361469, "Living Flame", 0x4}, {357208, "Fire Breath", 0x4}, {356995, "Disintegrate", 0x50}}},
     {357209, "Fire Breath", 0x4},
     {355913, "Emerald Blossom", 0x8},
     {375087, "Dragonrage", 0x4},
     0,
     250000},
}};

// Names are copied as is into quoted name fields, non-ASCII letters included. With 20 players,
// only the first 20 names are used.
constexpr std::array<std::string_view, 24> PlayerNames{
    "Maelikit-EarthenRing", "Långstrump-EarthenRing", "Olìve-Nordrassil",     "ßaße-Whitemane",
    "Tharnok-Stormrage",    "Velyssa-Area52",         "Brumhild-Silvermoon",  "Qorrin-Draenor",
    "Ashfeld-Kazzak",       "Nyxelle-TwistingNether", "Dórian-Ragnaros",      "Pipwhistle-Antonidas",
    "Kharzul-Illidan",      "Sefrina-ArgentDawn",     "Mokkatu-Tichondrius",  "Eldwyn-Hyjal",
    "Grimsby-Sargeras",     "Zhaolin-Proudmoore",     "Ravnhild-Frostmourne", "Tessamay-Kiljaeden",
    "Ulfric-Blackrock",     "Émeraude-Hyjal",         "Corvane-Draenor",      "Fenwick-Stormrage",
};

// Adds are created with npc_id + 1 or + 2, and their names come from 'adds'. The boss casts from
// 'spells'.
struct BossInfo {
    int encounter_id;
    std::string_view name;
    int npc_id;
    std::array<std::string_view, 2> adds;
    std::array<Spell, 3> spells;
};

// The four bosses are fought in order. After the fourth kill, pull moves on to the next zone.
struct Zone {
    int instance_id;
    std::string_view name;
    int map_id;
    std::string_view map_name;
    int difficulty_id;
    std::array<BossInfo, 4> bosses;
};

// The three zones are visited in a cycle: after the last one comes the first again.
constexpr std::array<Zone, 3> Zones{{
    {2657,
     "Spire of the Drowned Sun",
     2291,
     "Tidebreak Terrace",
     15,
     {{{3001,
        "Vexmora the Tideborn",
        219778,
        {"Tideborn Spawn", "Brine Elemental"},
        {{{451277, "Crashing Tide", 0x10}, {451288, "Undertow", 0x10}, {451300, "Drowning Grasp", 0x20}}}},
       {3002,
        "The Coral Tribunal",
        219802,
        {"Coral Bailiff", "Reef Warden"},
        {{{452011, "Verdict of Salt", 0x1}, {452019, "Coral Spikes", 0x1}, {452027, "Gavel Strike", 0x1}}}},
       {3003,
        "Skarn, Warden of the Deep",
        219833,
        {"Abyssal Lurker", "Deepwater Acolyte"},
        {{{452544, "Pressure Wave", 0x10}, {452551, "Abyssal Bite", 0x1}, {452570, "Black Depths", 0x20}}}},
       {3004,
        "Queen Ysolthra",
        219870,
        {"Royal Guard", "Pearl Sentinel"},
        {{{453001, "Royal Decree", 0x40}, {453010, "Tidal Lance", 0x10}, {453022, "Maelstrom", 0x10}}}}}}},
    {2658,
     "Hollows of Ash",
     2292,
     "The Smoldering Deep",
     15,
     {{{3011,
        "Emberclaw",
        220101,
        {"Cinder Whelp", "Ashen Drake"},
        {{{454100, "Searing Breath", 0x4}, {454111, "Tail Sweep", 0x1}, {454120, "Ember Rain", 0x4}}}},
       {3012,
        "Forgemaster Dravik",
        220144,
        {"Anvil Golem", "Slag Hound"},
        {{{454301, "Hammer Fall", 0x1}, {454315, "Molten Slag", 0x4}, {454322, "Quench", 0x10}}}},
       {3013,
        "The Cinder Twins",
        220190,
        {"Flickering Wisp", "Smoke Phantom"},
        {{{454501, "Twin Flames", 0x4}, {454512, "Choking Smoke", 0x20}, {454530, "Blazing Link", 0x4}}}},
       {3014,
        "Azhur, the Last Flame",
        220255,
        {"Ash Cultist", "Flame Herald"},
        {{{454700, "Final Ember", 0x4}, {454711, "Pyre", 0x4}, {454725, "Consuming Blaze", 0x4}}}}}}},
    {2659,
     "Vault of Whispers",
     2293,
     "The Silent Archive",
     16,
     {{{3021,
        "Shade of Morvain",
        220401,
        {"Whispering Shade", "Lost Scribe"},
        {{{455001, "Dread Whisper", 0x20}, {455013, "Shadow Lash", 0x20}, {455020, "Veil of Night", 0x20}}}},
       {3022,
        "Kel'thar the Unbound",
        220455,
        {"Bound Familiar", "Runic Sentry"},
        {{{455201, "Unbound Fury", 0x40}, {455214, "Arcane Chains", 0x40}, {455230, "Rune Burst", 0x40}}}},
       {3023,
        "Echo of the Seventh Bell",
        220502,
        {"Resonant Echo", "Bellringer"},
        {{{455401, "Toll", 0x1}, {455410, "Resonance", 0x40}, {455422, "Shattering Peal", 0x1}}}},
       {3024,
        "Archivist Selune",
        220560,
        {"Animated Tome", "Ink Elemental"},
        {{{455601, "Page Cut", 0x1}, {455615, "Forbidden Word", 0x20}, {455630, "Redaction", 0x40}}}}}}},
}};

// One of these is quoted at the end of each SPELL_CAST_FAILED line.
constexpr std::array<std::string_view, 6> CastFailures{
    "Not yet recovered", "Another action is in progress",  "Out of range",
    "Not enough mana",   "You must be facing your target", "Interrupted",
};

// One of these is written as the outcome of each SPELL_MISSED line.
constexpr std::array<std::string_view, 4> MissKinds{"DODGE", "PARRY", "MISS", "IMMUNE"};

// Mutable state of one player or creature, printed by unit() and advanced(). spec is null for
// creatures, and damage uses that to tell them apart.
struct Unit {
    std::string guid;
    std::string name;
    std::string_view flags;
    Spec const* spec = nullptr;
    std::int64_t hp = 0;
    std::int64_t max_hp = 0;
    std::int64_t power = 0;
    int attack_power = 0;
    int spell_power = 0;
    int armor = 0;
    int power_type = 0;
    int max_power = 0;
    int level = 80;
    std::int64_t x = 0; // hundredths of a yard
    std::int64_t y = 0;
    int facing = 0; // ten-thousandths of a radian
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
    // Moves the epoch to March 1 of year 0, so each counted year ends with the leap day. An era is
    // 400 years, or 146097 days.
    days += 719468;
    std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    std::int64_t const day_of_era = days - era * 146097;
    std::int64_t const year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    std::int64_t const day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months are counted from March. For day 0: the shifted value is 719468, the era is 4, the
    // year of era is 369 and the day of year is 306, which gives mp 10, day 1, month 1 and year
    // 369 + 1600 + 1 = 1970.
    std::int64_t const mp = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
}

// Deleter for unique_ptr, so every early return closes the file. write_combat_log releases the
// pointer to check fclose itself.
struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Holds the whole simulation for one output file. Call run once, then take_log.
class Generator {
  public:
    // The 20 players are drawn here, before any line is written, so their GUIDs and stats are the
    // seed's first draws.
    Generator(std::FILE* file, LogGeneratorOptions const& options)
        : m_file(file), m_options(options), m_random(options.seed), m_time_ms(options.start_time_ms) {
        m_buffer.reserve(FlushThreshold + 4096);
        for (std::size_t i = 0; i < 20; ++i)
            m_players.push_back(make_player(i));
        // The first player carries different unit flags from the other players.
        m_players[0].flags = "0x511";
    }

    // False when writing failed; errno tells why.
    bool run(std::uint64_t size) {
        // For example, with 100 MiB: 12 pulls of 8738133 bytes each, split into 2184533 bytes of
        // trash and 6553600 bytes of boss.
        std::uint64_t const pulls = std::max<std::uint64_t>(MinimumPulls, size / BytesPerPull);
        std::uint64_t const pull_bytes = size / pulls;
        enter_zone();
        // Buffered bytes count toward the total. The round that crosses size always finishes, so a
        // successful file is never shorter than size.
        while (m_written + m_buffer.size() < size || m_log.encounters.size() < MinimumPulls) {
            trash(pull_bytes / 4);
            pull(pull_bytes - pull_bytes / 4);
            // A write failure inside trash or pull is ignored there, but m_failed stays set, so
            // this check catches it.
            if (!flush_if_full())
                return false;
        }
        return flush();
    }

    // Moves m_log out, so call it only once, after run. The size reported is what was actually
    // written.
    GeneratedLog take_log() {
        m_log.size = m_written;
        return std::move(m_log);
    }

  private:
    Unit make_player(std::size_t index) {
        Unit unit;
        char hex[9];
        // The top 32 bits of one draw give exactly 8 hex digits, which fits the 9-byte buffer with
        // its terminator.
        std::snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(m_random.next() >> 32));
        unit.guid = "Player-" + std::to_string(m_random.between(60, 3700)) + "-" + hex;
        unit.name = PlayerNames[index % PlayerNames.size()];
        unit.flags = "0x512";
        unit.spec = &Specs[index % Specs.size()];
        unit.max_hp = m_random.between(560000, 820000);
        unit.hp = unit.max_hp;
        unit.power_type = unit.spec->power_type;
        unit.max_power = unit.spec->max_power;
        unit.power = unit.max_power;
        unit.attack_power = static_cast<int>(m_random.between(2000, 48000));
        unit.spell_power = static_cast<int>(m_random.between(2000, 48000));
        unit.armor = static_cast<int>(m_random.between(3000, 52000));
        unit.x = m_random.between(-500000, 500000);
        unit.y = m_random.between(-500000, 500000);
        unit.facing = static_cast<int>(m_random.below(62832));
        return unit;
    }

    // Needs m_server_id and m_zone_uid, which enter_zone sets, so run calls enter_zone before any
    // trash.
    Unit make_creature(int npc_id, std::string_view name, std::int64_t max_hp, int level) {
        Unit unit;
        char spawn[11];
        // Shifting right by 24 leaves 40 bits, which print as 10 hex digits and fill the 11-byte
        // buffer.
        std::snprintf(spawn, sizeof spawn, "%010llX", static_cast<unsigned long long>(m_random.next() >> 24));
        unit.guid = "Creature-0-" + std::to_string(m_server_id) + "-" + std::to_string(zone().instance_id) +
                    "-" + std::to_string(m_zone_uid) + "-" + std::to_string(npc_id) + "-" + spawn;
        unit.name = name;
        unit.flags = "0x10a48";
        unit.max_hp = max_hp;
        unit.hp = max_hp;
        unit.power_type = 0;
        unit.level = level;
        // The creature appears within 30 yards (3000 hundredths) of a random player, on each axis.
        auto const& anchor = m_players[m_random.below(m_players.size())];
        unit.x = anchor.x + m_random.between(-3000, 3000);
        unit.y = anchor.y + m_random.between(-3000, 3000);
        unit.facing = static_cast<int>(m_random.below(62832));
        return unit;
    }

    Zone const& zone() const { return Zones[m_zone_index]; }

    // Every visit draws a new server id and zone uid, so creature GUIDs differ between visits.
    // Each visit also appends the zone name to m_log.zones, so a revisited zone is listed again.
    void enter_zone() {
        m_server_id = static_cast<int>(m_random.between(3000, 4300));
        m_zone_uid = static_cast<int>(m_random.between(10000, 30000));
        // The header fields are chosen to go with the timestamp form: WithYearAndZone gets one set
        // of fields, and every other form gets the other.
        begin_line("COMBAT_LOG_VERSION");
        if (m_options.timestamp_form == TimestampForm::WithYearAndZone)
            m_line += ",22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.5,PROJECT_ID,1";
        else
            m_line += ",20,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,10.2.0,PROJECT_ID,1";
        end_line();
        begin_line("ZONE_CHANGE");
        m_line += ',';
        number(zone().instance_id);
        quoted(zone().name);
        m_line += ',';
        number(zone().difficulty_id);
        end_line();
        begin_line("MAP_CHANGE");
        m_line += ',';
        number(zone().map_id);
        quoted(zone().map_name);
        m_line += ",-2410.000000,-3290.000000,1520.000000,-1750.000000";
        end_line();
        m_log.zones.emplace_back(zone().name);
        // Players are placed anew for each zone. Creatures are then placed near them by
        // make_creature.
        for (auto& player : m_players) {
            player.x = m_random.between(-300000, 100000);
            player.y = m_random.between(-300000, 100000);
        }
    }

    // Makes four adds that alternate between the boss's two add names and npc ids. For example,
    // i=0 gives adds[0] with npc_id+1, and i=1 gives adds[1] with npc_id+2.
    void new_adds(BossInfo const& boss) {
        m_adds.clear();
        for (int i = 0; i < 4; ++i) {
            auto const name = boss.adds[static_cast<std::size_t>(i) % boss.adds.size()];
            m_adds.push_back(
                make_creature(boss.npc_id + 1 + i % 2, name, m_random.between(4'000'000, 30'000'000), 81));
        }
    }

    // Clearing m_boss makes any_enemy choose only among adds, and pace spreads the lines over 1 to
    // 4 minutes.
    void trash(std::uint64_t bytes) {
        BossInfo const& boss = zone().bosses[m_boss_index];
        new_adds(boss);
        m_boss.reset();
        pace(bytes, m_random.between(60'000, 240'000));
        std::uint64_t const end = m_written + m_buffer.size() + bytes;
        // At least two lines are always written, so a byte budget of 0 still produces trash.
        for (int lines = 0; lines < 2 || m_written + m_buffer.size() < end; ++lines) {
            event(boss);
            // The result is ignored here. m_failed makes run's next flush report the failure.
            flush_if_full();
        }
        m_time_ms += m_random.between(20'000, 150'000);
    }

    void pull(std::uint64_t bytes) {
        BossInfo const& boss = zone().bosses[m_boss_index];
        GeneratedEncounter encounter;
        encounter.start_time_ms = m_time_ms;
        encounter.zone = zone().name;
        encounter.boss = boss.name;
        encounter.encounter_id = boss.encounter_id;
        encounter.difficulty_id = zone().difficulty_id;
        encounter.group_size = static_cast<int>(m_players.size());
        // The outcome is fixed before any line is written. After three wipes in a row, the next
        // pull is always a kill.
        encounter.kill = m_wipes >= 3 || m_random.chance(45);

        // The boss gets 2.4 billion hp and level -1, and its flags differ from those of the adds.
        m_boss = std::make_unique<Unit>(make_creature(boss.npc_id, boss.name, 2'400'000'000, -1));
        m_boss->flags = "0xa48";
        new_adds(boss);
        begin_line("ENCOUNTER_START");
        encounter_fields(boss);
        // In the WithYearAndZone form, ENCOUNTER_START also carries the instance id.
        if (m_options.timestamp_form == TimestampForm::WithYearAndZone) {
            m_line += ',';
            number(zone().instance_id);
        }
        end_line();

        // How much of the boss's hp is gone when the pull ends: all of it on a kill, and 8 to 85%
        // on a wipe.
        std::int64_t const depth_percent = encounter.kill ? 100 : m_random.between(8, 85);
        // Kills last 3 to 8 minutes and wipes 40 seconds to 7 minutes, whatever the byte budget.
        pace(bytes, encounter.kill ? m_random.between(180'000, 480'000) : m_random.between(40'000, 420'000));
        std::uint64_t const start = m_written + m_buffer.size();
        std::uint64_t const end = start + bytes;
        for (int lines = 0; lines < 5 || m_written + m_buffer.size() < end; ++lines) {
            // Boss hp follows the bytes written. For example, with max hp 2.4e9, depth 50 and half
            // the bytes done, lost is 600 million and hp is 1.8e9.
            std::uint64_t const done = std::min(m_written + m_buffer.size() - start, bytes);
            std::int64_t const lost =
                bytes == 0 ? 0
                           : static_cast<std::int64_t>(
                                 static_cast<double>(m_boss->max_hp) * static_cast<double>(depth_percent) /
                                 100.0 * static_cast<double>(done) / static_cast<double>(bytes));
            // Held at 1 or more, so the boss shows as alive until its UNIT_DIED line.
            m_boss->hp = std::max<std::int64_t>(1, m_boss->max_hp - lost);
            event(boss);
            flush_if_full();
        }
        if (encounter.kill) {
            m_boss->hp = 0;
            advance_time();
            begin_line("UNIT_DIED");
            m_line += ",0000000000000000,nil,0x80000000,0x80000000,";
            unit(*m_boss);
            m_line += ",0";
            end_line();
        }
        // end_time_ms is taken after one more time step, so the pull's duration covers its last
        // line.
        advance_time();
        encounter.end_time_ms = m_time_ms;
        begin_line("ENCOUNTER_END");
        encounter_fields(boss);
        m_line += encounter.kill ? ",1" : ",0";
        // In the WithYearAndZone form, ENCOUNTER_END also carries the duration in ms.
        if (m_options.timestamp_form == TimestampForm::WithYearAndZone) {
            m_line += ',';
            number(encounter.end_time_ms - encounter.start_time_ms);
        }
        end_line();
        m_log.encounters.push_back(std::move(encounter));
        m_boss.reset();
        // Players start every trash stretch and pull at full hp.
        for (auto& player : m_players)
            player.hp = player.max_hp;

        m_time_ms += m_random.between(30'000, 180'000);
        // On a wipe, the same boss is pulled again next round, and the wipe count rises.
        if (!m_log.encounters.back().kill) {
            ++m_wipes;
            return;
        }
        m_wipes = 0;
        // The fourth kill moves to the next zone, with 5 to 30 minutes in between. enter_zone
        // writes that zone's header lines.
        if (++m_boss_index == zone().bosses.size()) {
            m_boss_index = 0;
            m_zone_index = (m_zone_index + 1) % Zones.size();
            m_time_ms += m_random.between(300'000, 1'800'000);
            enter_zone();
        }
    }

    // Shared by ENCOUNTER_START and ENCOUNTER_END, so both lines carry the same id, name,
    // difficulty and group size.
    void encounter_fields(BossInfo const& boss) {
        m_line += ',';
        number(boss.encounter_id);
        quoted(boss.name);
        m_line += ',';
        number(zone().difficulty_id);
        m_line += ',';
        number(static_cast<std::int64_t>(m_players.size()));
    }

    Unit& any_player() { return m_players[m_random.below(m_players.size())]; }

    // During a pull, the boss is the target 65% of the time. Outside pulls, m_boss is null and
    // only adds are chosen.
    Unit& any_enemy() {
        if (m_boss && m_random.chance(65))
            return *m_boss;
        return m_adds[m_random.below(m_adds.size())];
    }

    // Spreads about `bytes` of lines over about `duration_ms`, so small logs still have pulls of minutes.
    void pace(std::uint64_t bytes, std::int64_t duration_ms) {
        // Only 60% of lines advance time, by 1..2*step (about step on average), so the factor 5/3
        // makes the lines fill the duration. For example, 6553600 bytes gives 25206 lines, and
        // 300000 ms gives step 19, about 295 s in all.
        auto const lines = std::max<std::int64_t>(1, static_cast<std::int64_t>(bytes / AverageLineBytes));
        m_step_ms = std::max<std::int64_t>(1, duration_ms * 5 / (3 * lines));
    }

    void advance_time() {
        // Many lines share a millisecond with the one before.
        if (!m_random.chance(40))
            m_time_ms += m_random.between(1, 2 * m_step_ms);
    }

    // Most units stand still between two of their lines; those that move turn a little.
    void drift(Unit& unit) {
        if (!m_random.chance(10))
            return;
        unit.x += m_random.between(-150, 150);
        unit.y += m_random.between(-150, 150);
        // One full turn is 62832 ten-thousandths. Adding it before the modulo keeps the result
        // within 0..62831 when the turn is negative.
        unit.facing = static_cast<int>((unit.facing + m_random.between(-900, 900) + 62832) % 62832);
    }

    // Writes one line, chosen by a roll of 0..999 in bands. For example, 0..149 is
    // SPELL_AURA_APPLIED (15%) and 995..999 is an add dying (0.5%). enemy_acts reuses the same
    // roll, so a fifth of the rolls in the SPELL_DAMAGE and SPELL_CAST_START bands go to an enemy.
    void event(BossInfo const& boss) {
        advance_time();
        auto const roll = m_random.below(1000);
        bool const enemy_acts = roll % 5 == 0;
        // The player is drawn on every call, even when the chosen line is an enemy's, which keeps
        // the number of draws per line stable.
        Unit& player = any_player();
        Spec const& spec = *player.spec;
        if (roll < 150)
            aura("SPELL_AURA_APPLIED", player);
        else if (roll < 290)
            aura("SPELL_AURA_REMOVED", player);
        else if (roll < 350)
            aura("SPELL_AURA_REFRESH", player);
        else if (roll < 385)
            aura("SPELL_AURA_APPLIED_DOSE", player);
        else if (roll < 515)
            damage("SPELL_PERIODIC_DAMAGE", player, any_enemy(), spec.periodic, 12'000, 160'000);
        else if (roll < 640) {
            if (enemy_acts)
                damage("SPELL_DAMAGE", any_enemy(), any_player(), m_random.pick(boss.spells), 40'000,
                       260'000);
            else
                damage("SPELL_DAMAGE", player, any_enemy(), m_random.pick(spec.direct), 30'000, 900'000);
        } else if (roll < 740)
            cast_success(player, m_random.pick(spec.direct));
        else if (roll < 810)
            heal("SPELL_HEAL", player, any_player(), spec.heal);
        else if (roll < 850)
            heal("SPELL_PERIODIC_HEAL", player, any_player(), spec.heal);
        else if (roll < 900)
            cast_start(enemy_acts ? any_enemy() : player,
                       enemy_acts ? m_random.pick(boss.spells) : m_random.pick(spec.direct));
        else if (roll < 935)
            cast_failed(player, m_random.pick(spec.direct));
        else if (roll < 970)
            swing(any_enemy(), any_player());
        else if (roll < 985)
            energize(player);
        else if (roll < 995)
            missed(player, any_enemy(), m_random.pick(spec.direct));
        else
            add_died();
    }

    // Writes the id, the quoted name and the school in lowercase hex, for example 0x4 or 0x50.
    void spell(Spell const& spell) {
        m_line += ',';
        number(spell.id);
        quoted(spell.name);
        m_line += ",0x";
        char hex[8];
        auto const [end, error] = std::to_chars(hex, hex + sizeof hex, spell.school, 16);
        m_line.append(hex, end);
    }

    // Writes the block of unit state that some events carry: hp, power, stats, position, map,
    // facing and level. The unit may drift first, so its position can change between its lines.
    void advanced(Unit& unit) {
        drift(unit);
        m_line += ',';
        m_line += unit.guid;
        m_line += ",0000000000000000,";
        number(unit.hp);
        m_line += ',';
        number(unit.max_hp);
        m_line += ',';
        number(unit.attack_power);
        m_line += ',';
        number(unit.spell_power);
        m_line += ',';
        number(unit.armor);
        m_line += ",0,";
        number(unit.power_type);
        m_line += ',';
        number(unit.power);
        m_line += ',';
        number(unit.max_power);
        m_line += ",0,";
        fixed(unit.x, 100, 2);
        m_line += ',';
        fixed(unit.y, 100, 2);
        m_line += ',';
        number(zone().map_id);
        m_line += ',';
        fixed(unit.facing, 10000, 4);
        m_line += ',';
        number(unit.level);
    }

    void damage(std::string_view event, Unit& source, Unit& target, Spell const& used, std::int64_t low,
                std::int64_t high) {
        if (used.id == 0)
            return aura("SPELL_AURA_APPLIED", source);
        bool const critical = m_random.chance(25);
        // Each spell hits for about its own amount.
        std::int64_t const typical =
            low + static_cast<std::int64_t>(static_cast<std::uint64_t>(used.id) * 2654435761u %
                                            static_cast<std::uint64_t>(high - low));
        std::int64_t const base = m_random.between(typical - typical / 5, typical + typical / 5);
        // A critical hit (25%) doubles the amount, and 10% of hits have part of the amount
        // absorbed.
        std::int64_t const amount = critical ? base * 2 : base;
        std::int64_t const absorbed = m_random.chance(10) ? m_random.between(1, amount) : 0;
        begin_line(event);
        m_line += ',';
        unit(source);
        m_line += ',';
        unit(target);
        spell(used);
        // Only players, which have a spec, lose hp here (a quarter of the hit), and no target is
        // shown below a fifth of its max hp.
        target.hp = std::max<std::int64_t>(target.hp - (target.spec ? amount / 4 : 0), target.max_hp / 5);
        advanced(target);
        m_line += ',';
        // The amount written is what got through after the absorb; base is the hit before crit and
        // absorb.
        number(amount - absorbed);
        m_line += ',';
        number(base);
        m_line += ",-1,";
        number(used.school);
        m_line += ",0,0,";
        number(absorbed);
        m_line += critical ? ",1,nil,nil" : ",nil,nil,nil";
        end_line();
        // Adds lose the whole amount but stay at 1 hp or more. Only add_died writes their death.
        // Boss hp is set by pull instead.
        if (!target.spec && m_boss.get() != &target) {
            target.hp -= amount;
            if (target.hp <= 0)
                target.hp = 1;
        }
    }

    // Half of these lines use each event name. Unlike damage, the block of unit state shows the
    // attacker, not the target.
    void swing(Unit& source, Unit& target) {
        std::int64_t const base = m_random.between(30'000, 140'000);
        begin_line(m_random.chance(50) ? "SWING_DAMAGE" : "SWING_DAMAGE_LANDED");
        m_line += ',';
        unit(source);
        m_line += ',';
        unit(target);
        // The target loses a third of the hit, but never drops below a fifth of its max hp.
        target.hp = std::max(target.hp - base / 3, target.max_hp / 5);
        advanced(source);
        m_line += ',';
        number(base);
        m_line += ',';
        number(base);
        m_line += ",-1,1,0,0,0,nil,nil,nil";
        end_line();
    }

    void heal(std::string_view event, Unit& source, Unit& target, Spell const& used) {
        // Kits without a heal write a successful cast of a direct spell instead.
        if (used.id == 0)
            return cast_success(source, m_random.pick(source.spec->direct));
        std::int64_t const base = m_random.between(8'000, 240'000);
        std::int64_t const missing = target.max_hp - target.hp;
        // Only the missing hp is restored, and the rest counts as overheal. For example, base
        // 100000 with 30000 missing gives effective 30000 and overheal 70000.
        std::int64_t const effective = std::min(base, missing);
        target.hp += effective;
        begin_line(event);
        m_line += ',';
        unit(source);
        m_line += ',';
        unit(target);
        spell(used);
        advanced(target);
        m_line += ',';
        number(base);
        m_line += ',';
        number(base);
        m_line += ',';
        number(base - effective);
        m_line += ",0,";
        m_line += m_random.chance(20) ? "1" : "nil";
        end_line();
    }

    void aura(std::string_view event, Unit& player) {
        // 40% are debuffs, using the periodic spell on an enemy. The rest are buffs, on the player
        // themselves 70% of the time and on any player otherwise.
        bool const debuff = m_random.chance(40);
        Spell const& used = debuff ? player.spec->periodic : player.spec->buff;
        begin_line(event);
        m_line += ',';
        unit(player);
        m_line += ',';
        if (debuff)
            unit(any_enemy());
        else
            unit(m_random.chance(70) ? player : any_player());
        spell(used);
        m_line += debuff ? ",DEBUFF" : ",BUFF";
        // Dose lines also carry a stack count of 2 to 30.
        if (event == "SPELL_AURA_APPLIED_DOSE") {
            m_line += ',';
            number(m_random.between(2, 30));
        }
        end_line();
    }

    // Cast starts have no target, so the target fields are a zero GUID and nil.
    void cast_start(Unit& source, Spell const& used) {
        begin_line("SPELL_CAST_START");
        m_line += ',';
        unit(source);
        m_line += ",0000000000000000,nil,0x80000000,0x80000000";
        spell(used);
        end_line();
    }

    void cast_success(Unit& source, Spell const& used) {
        // 40% of casts spend 1 to max/20 power, and at least 1. For example, max 100 spends 1..5.
        if (m_random.chance(40))
            source.power = std::max<std::int64_t>(
                0, source.power - m_random.between(1, std::max(1, source.max_power / 20)));
        // Empty power refills to the maximum, so power never stays at 0.
        if (source.power == 0)
            source.power = source.max_power;
        begin_line("SPELL_CAST_SUCCESS");
        m_line += ',';
        unit(source);
        m_line += ',';
        unit(any_enemy());
        spell(used);
        advanced(source);
        end_line();
    }

    void cast_failed(Unit& source, Spell const& used) {
        begin_line("SPELL_CAST_FAILED");
        m_line += ',';
        unit(source);
        m_line += ",0000000000000000,nil,0x80000000,0x80000000";
        spell(used);
        quoted(m_random.pick(CastFailures));
        end_line();
    }

    // Gains 1/50 of the maximum, and at least 1. For example, 250000 gives 5000, and 5 gives 1.
    void energize(Unit& player) {
        std::int64_t const amount = std::max<std::int64_t>(1, player.max_power / 50);
        begin_line("SPELL_ENERGIZE");
        m_line += ',';
        unit(player);
        m_line += ',';
        unit(player);
        spell(player.spec->buff);
        advanced(player);
        m_line += ',';
        number(amount);
        m_line += ".0000,0.0000,";
        number(player.power_type);
        m_line += ',';
        number(player.max_power);
        end_line();
    }

    void missed(Unit& source, Unit& target, Spell const& used) {
        begin_line("SPELL_MISSED");
        m_line += ',';
        unit(source);
        m_line += ',';
        unit(target);
        spell(used);
        m_line += ',';
        m_line += m_random.pick(MissKinds);
        m_line += ",nil";
        end_line();
    }

    // The dead add is replaced at once by a new creature with a new GUID, so m_adds always holds
    // four units. The replacement always uses npc_id + 1.
    void add_died() {
        Unit& add = m_adds[m_random.below(m_adds.size())];
        begin_line("UNIT_DIED");
        m_line += ",0000000000000000,nil,0x80000000,0x80000000,";
        unit(add);
        m_line += ",0";
        end_line();
        add = make_creature(zone().bosses[m_boss_index].npc_id + 1, add.name, add.max_hp, add.level);
    }

    // Writes the GUID, the quoted name, the flags and then 0x0.
    void unit(Unit const& unit) {
        m_line += unit.guid;
        quoted(unit.name);
        m_line += ',';
        m_line += unit.flags;
        m_line += ",0x0";
    }

    // A separator, then the text in double quotes.
    void quoted(std::string_view text) {
        m_line += ",\"";
        m_line += text;
        m_line += '"';
    }

    // 24 characters hold any int64, whose longest form is 20 characters with the sign.
    void number(std::int64_t value) {
        char digits[24];
        auto const [end, error] = std::to_chars(digits, digits + sizeof digits, value);
        m_line.append(digits, end);
    }

    // Writes value / scale with exactly 'decimals' digits. The sign is written separately, so -5
    // with scale 100 gives -0.05, and 5 with scale 10000 and 4 digits gives 0.0005.
    void fixed(std::int64_t value, std::int64_t scale, int decimals) {
        if (value < 0) {
            m_line += '-';
            value = -value;
        }
        number(value / scale);
        m_line += '.';
        char digits[8];
        std::int64_t fraction = value % scale;
        // Digits are filled from the right, so small fractions keep their leading zeros.
        for (int i = decimals - 1; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        m_line.append(digits, static_cast<std::size_t>(decimals));
    }

    // Every line starts with the timestamp, two spaces and the event name. The previous line's
    // text is dropped here.
    void begin_line(std::string_view event) {
        m_line.clear();
        timestamp();
        m_line += "  ";
        m_line += event;
    }

    void timestamp() {
        // Local time is the simulated UTC time plus the whole-hour offset.
        std::int64_t const local_ms = m_time_ms + std::int64_t{m_options.utc_offset_hours} * 3'600'000;
        // Floor division, so times before 1970 still land in the right second. For example, -1 ms
        // gives second -1 and 999 ms.
        std::int64_t const seconds = local_ms >= 0 ? local_ms / 1000 : (local_ms - 999) / 1000;
        // The date and time up to the second are formatted only when the second changes, and lines
        // within the same second reuse m_stamp.
        if (seconds != m_stamp_second) {
            m_stamp_second = seconds;
            std::int64_t const days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
            std::int64_t const in_day = seconds - days * 86400;
            int year, month, day;
            civil_from_days(days, year, month, day);
            char text[48];
            if (m_options.timestamp_form == TimestampForm::WithYearAndZone)
                std::snprintf(text, sizeof text, "%d/%d/%d %02d:%02d:%02d.", month, day, year,
                              static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                              static_cast<int>(in_day % 60));
            else
                std::snprintf(text, sizeof text, "%d/%d %02d:%02d:%02d.", month, day,
                              static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                              static_cast<int>(in_day % 60));
            m_stamp = text;
        }
        m_line += m_stamp;
        // Always 0..999, written as exactly three digits.
        int const millis = static_cast<int>(local_ms - seconds * 1000);
        m_line += static_cast<char>('0' + millis / 100);
        m_line += static_cast<char>('0' + millis / 10 % 10);
        m_line += static_cast<char>('0' + millis % 10);
        // In the WithYearAndZone form, the offset follows with an explicit sign, for example +0,
        // +2 or -5.
        if (m_options.timestamp_form == TimestampForm::WithYearAndZone) {
            if (m_options.utc_offset_hours >= 0)
                m_line += '+';
            number(m_options.utc_offset_hours);
        }
    }

    void end_line() {
        m_buffer += m_line;
        m_buffer += m_options.line_ending == LineEnding::CrLf ? "\r\n" : "\n";
    }

    // Below the threshold this returns true without writing anything.
    bool flush_if_full() { return m_buffer.size() < FlushThreshold || flush(); }

    bool flush() {
        // Once a write has failed, every later flush returns false and adds nothing to m_written.
        // errno keeps the cause reported by the failed write.
        if (m_failed)
            return false;
        if (!m_buffer.empty() &&
            std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_file) != m_buffer.size()) {
            m_failed = true;
            return false;
        }
        // Counts only bytes that fwrite accepted in full.
        m_written += m_buffer.size();
        m_buffer.clear();
        return true;
    }

    std::FILE* m_file;
    LogGeneratorOptions m_options;
    Random m_random;
    std::int64_t m_time_ms;
    // Time step used until the first call to pace sets it.
    std::int64_t m_step_ms = 20;
    // The second whose formatted text m_stamp holds.
    std::int64_t m_stamp_second = -1;
    std::string m_stamp;
    std::string m_line;
    std::string m_buffer;
    std::uint64_t m_written = 0;
    bool m_failed = false;
    std::vector<Unit> m_players;
    std::vector<Unit> m_adds;
    // Null outside pulls, which is how any_enemy and damage know whether a boss is present.
    std::unique_ptr<Unit> m_boss;
    std::size_t m_zone_index = 0;
    std::size_t m_boss_index = 0;
    // Wipes in a row on the current boss, reset by a kill.
    int m_wipes = 0;
    int m_server_id = 0;
    int m_zone_uid = 0;
    GeneratedLog m_log;
};

} // namespace

Result<GeneratedLog> write_combat_log(std::string const& path, std::uint64_t size,
                                      LogGeneratorOptions const& options) {
    // Binary mode writes the chosen line ending byte for byte, with no text-mode translation.
    std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path.c_str(), "wb")};
    if (!file)
        return Error{io_error_text(errno)};
    Generator generator{file.get(), options};
    if (!generator.run(size))
        return Error{io_error_text(errno)};
    // Buffered data is written at close, so that result is checked here. Letting the unique_ptr
    // close the file would discard it.
    if (std::fclose(file.release()) != 0)
        return Error{io_error_text(errno)};
    return generator.take_log();
}

} // namespace quarvane
