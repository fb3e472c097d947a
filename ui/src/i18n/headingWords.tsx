// Table headings in Japanese break between their words only: the stylesheet
// keeps their letters together (word-break: keep-all) and this puts a break
// opportunity between the words the language's segmenter finds, so a long
// heading still wraps, as "ジャーナル / シーケンス", never as "シーケン / ス".
import { Fragment, type ReactNode } from "react";
import { currentLanguage } from "./translate";

let segmenter: Intl.Segmenter | null = null;

export function headingWords(text: string): ReactNode {
  if (currentLanguage() !== "ja" || typeof Intl.Segmenter !== "function") return text;
  segmenter ??= new Intl.Segmenter("ja", { granularity: "word" });
  const words = [...segmenter.segment(text)].map((s) => s.segment);
  if (words.length < 2) return text;
  return words.map((word, i) => (
    <Fragment key={i}>
      {i > 0 ? <wbr /> : null}
      {word}
    </Fragment>
  ));
}
