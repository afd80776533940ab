// Scripture as slides and as a text item of the order.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import type { Passage } from '../src/pages/bible/scripture';
import { scriptureItem, scriptureSlides, scriptureTextContent, splitReadable } from '../src/pages/bible/scripture_slides';

const passage: Passage = {
  id: 'tb',
  translation: 'TB',
  reference: 'Yohanes 3:16-17',
  book: 'Yohanes',
  chapter: 3,
  verses: [
    { book: 'Yohanes', chapter: 3, number: 16, text: 'Karena begitu besar kasih Allah akan dunia ini.' },
    { book: 'Yohanes', chapter: 3, number: 17, text: 'Sebab Allah mengutus Anak-Nya.' },
  ],
};

describe('scripture slides', () => {
  test('one slide per verse, labelled with its reference, the translation in the reference line', () => {
    assert.deepEqual(scriptureSlides(passage), [
      { text: 'Karena begitu besar kasih Allah akan dunia ini.', label: 'Yohanes 3:16', reference: 'Yohanes 3:16 · TB' },
      { text: 'Sebab Allah mengutus Anak-Nya.', label: 'Yohanes 3:17', reference: 'Yohanes 3:17 · TB' },
    ]);
  });

  test('a second translation goes under the verse of the same number, and only there', () => {
    const english: Passage = { ...passage, translation: 'KJV', verses: [{ ...passage.verses[1], text: 'For God sent not his Son.' }] };
    const slides = scriptureSlides(passage, english);
    assert.equal(slides[0].text, passage.verses[0].text);
    assert.equal(slides[1].text, 'Sebab Allah mengutus Anak-Nya.\n\nFor God sent not his Son.');
    assert.equal(slides[1].reference, 'Yohanes 3:17 · TB / KJV');
  });

  test('a long verse is split at readable breaks into numbered parts, no words lost', () => {
    const sentence = 'Kasih itu sabar; kasih itu murah hati; ia tidak cemburu. ';
    const long = { ...passage, verses: [{ ...passage.verses[0], text: sentence.repeat(12).trim() }] };
    const slides = scriptureSlides(long);
    assert.ok(slides.length > 1);
    slides.forEach((slide, index) => {
      assert.ok(slide.text.length <= 280, slide.text);
      assert.equal(slide.label, `Yohanes 3:16 (${index + 1}/${slides.length})`);
    });
    assert.equal(slides.map((s) => s.text).join(' '), long.verses[0].text);
    // No break at all: cut at the limit.
    assert.deepEqual(splitReadable('x'.repeat(600), 280).map((p) => p.length), [280, 280, 40]);
  });

  test('the order keeps the words as a text item, the reference first', () => {
    assert.equal(
      scriptureTextContent(passage),
      'Yohanes 3:16-17 (TB)\n\n16 Karena begitu besar kasih Allah akan dunia ini.\n\n17 Sebab Allah mengutus Anak-Nya.',
    );
    const item = scriptureItem(passage);
    assert.equal(item.key, 'verse:tb:Yohanes 3:16-17');
    assert.equal(item.orderIndex, -1);
    assert.equal(item.slides.length, 2);
  });
});
