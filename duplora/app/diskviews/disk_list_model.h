// The rows of a disk list on the first page: which card a click hits, which card is selected,
// and how the wheel and the scroll bar move the first visible card. Three cards count as
// visible, so the first visible card never passes (cards - 3).
#pragma once

// Windows' scroll bar codes, as the lists handle them.
enum ScrollCode : int {
  kSbLineUp = 0,
  kSbLineDown = 1,
  kSbPageUp = 2,
  kSbPageDown = 3,
  kSbThumbPosition = 4,
  kSbThumbTrack = 5,
  kSbTop = 6,
  kSbBottom = 7,
  kSbEndScroll = 8,
};

class CDiskListModel {
public:
  static constexpr int kVisibleCards = 3;

  // Number of cards; rows are 0..count-1.
  int m_Count = 0;
  // First visible card.
  int m_TopRow = 0;
  // Selected card, -1 none.
  int m_SelectedRow = -1;

  // The highest first visible card: cards - 3, not below 0.
  int MaxTopRow() const;
  // The row a click at viewport y hits: the first card takes y < H, the second H <= y < 2H,
  // the third every y below (the view is a few pixels taller than three cards); -1 when no
  // card is there.
  int HitRow(int y, int cardHeight) const;
  // Selects the row hit at y. Answers the row newly selected, or -1 when the click hit no card
  // or the card already selected.
  int Click(int y, int cardHeight);
  // Whether the mouse at y is over a card (the hand cursor).
  bool OverCard(int y, int cardHeight) const;
  // A wheel turn: delta <= 0 one card down, delta > 0 one card up, within the limits.
  // Answers whether the first visible card changed.
  bool Wheel(int delta);
  // A scroll bar code; the thumb position for kSbThumbTrack. Line and page codes move one card;
  // top and bottom go to the ends; kSbThumbPosition and kSbEndScroll change nothing. Answers
  // whether the first visible card changed.
  bool Scroll(int code, int thumb);
  // Makes `row` selected and visible among the three cards shown.
  void SelectAndShow(int row);

private:
  bool SetTopRow(int row);
};
