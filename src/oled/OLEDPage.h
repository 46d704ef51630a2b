#pragma once
/*
 * The OLED program's pages and the panel they draw on.
 *
 * Every drawing is clearDisplay(), drawing calls, flushDisplay(): the calls
 * paint a frame in memory and flushDisplay() sends it to the panel (set-up
 * first when the panel is off or was given away). All of it runs on the
 * program's one thread.
 */

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DisplayBus;

class OLEDPage {
public:
    // Set on pages a menu creates on demand: the page system owns such a
    // page once it is shown and frees it later (ReleaseRetiredPages).
    bool autoDelete = false;

    OLEDPage() = default;
    OLEDPage(const OLEDPage&) = delete;
    OLEDPage& operator=(const OLEDPage&) = delete;

    virtual ~OLEDPage();
    virtual void displaying() {}
    virtual void hiding() {}
    // True when the page wants the idle timer restarted; may set displayOn.
    virtual bool doIteration(bool& displayOn) { (void)displayOn; return false; }
    // True when the page used the action.
    virtual bool doAction(const std::string& action) { (void)action; return false; }

    static OLEDPage* currentPage;
    static int oledType;               // 0 no display, 1-4 the panel kinds
    static bool oledFlipped;
    static bool oledForcedOff;         // set and cleared by the input loop only
    static bool has4DirectionControls;

    // The panel: kind (oledType), rotation, bus number, 7-bit address and the
    // wire (the caller hands it over). Kind 0 or no bus: nothing is drawn.
    static void SetupDisplay(int type, bool flipped, int i2cBus, int address,
                             std::unique_ptr<DisplayBus> bus);
    static void CloseDisplay();

    static void SetCurrentPage(OLEDPage* page);
    static int GetI2CBus();
    static void displayOff();
    static void clearDisplay();
    static void flushDisplay();
    static void printString(int x, int y, const std::string& text, bool white = true);
    static void drawLine(short x0, short y0, short x1, short y1, bool white = true);
    static void drawBitmap(short x, short y, const unsigned char* bits, short width, short height,
                           bool white = true);
    static void fill(short x, short y, short width, short height, bool white = true);
    static int GetLEDDisplayWidth();
    static int GetLEDDisplayHeight();

    // Frees the autoDelete pages that are no longer current. The loop calls
    // it after a dispatch, once the status page or main menu is current, so
    // that a prompt's callback still finds the page it returns to.
    static void ReleaseRetiredPages();
};

class TitledOLEDPage : public OLEDPage {
public:
    explicit TitledOLEDPage(const std::string& title) : title(title) {}
    virtual void displayTitle();

protected:
    std::string title;
};

class ListOLEDPage : public TitledOLEDPage {
public:
    ListOLEDPage(const std::string& title, const std::vector<std::string>& lines, OLEDPage* parent);
    void displaying() override;
    bool doAction(const std::string& action) override;
    virtual void displayScrollArrows(int visibleLines);
    virtual void display();

protected:
    int linesThatFit() const;

    std::vector<std::string> lines;
    OLEDPage* parent;
    int topLine = 0;
};

class MenuOLEDPage : public ListOLEDPage {
public:
    MenuOLEDPage(const std::string& title, const std::vector<std::string>& items, OLEDPage* parent);
    MenuOLEDPage(const std::string& title, const std::vector<std::string>& items,
                 const std::function<void(const std::string&)>& callback, OLEDPage* parent);
    void displaying() override;
    bool doAction(const std::string& action) override;
    void display() override;
    virtual bool itemSelected(const std::string& item);

    int cursorIndex() const { return cursor; }

protected:
    std::function<void(const std::string&)> callback;
    int cursor = 0;
};

class PromptOLEDPage : public TitledOLEDPage {
public:
    PromptOLEDPage(const std::string& title, const std::string& line1, const std::string& line2,
                   const std::vector<std::string>& choices);
    PromptOLEDPage(const std::string& title, const std::string& line1, const std::string& line2,
                   const std::vector<std::string>& choices,
                   const std::function<void(const std::string&)>& callback);
    void displaying() override;
    bool doAction(const std::string& action) override;
    virtual void ItemSelected(const std::string& choice);
    virtual void display();

    int cursorIndex() const { return cursor; }

protected:
    std::string line1;
    std::string line2;
    std::vector<std::string> choices;
    std::function<void(const std::string&)> callback;
    int cursor = 0;
};
