// Links in terminal output: full http(s) addresses, and bare names such as
// example.com/docs or README.md, which open as https addresses.

const URL_BODY = "[^\\s\"'!*(){}|\\\\^<>`]*";
const URL_LAST = "[^\\s\"':,.!?{}|\\\\^~\\[\\]`()<>]";

const WITH_SCHEME = `https?:\\/\\/${URL_BODY}${URL_LAST}`;
const WITHOUT_SCHEME = `\\w[\\w.-]*\\.\\w{2,6}(?:\\/${URL_BODY}${URL_LAST})?`;

/** Both kinds, the one with a scheme tried first at each position; no flags. */
export const linkPattern = new RegExp(`${WITH_SCHEME}|${WITHOUT_SCHEME}`);

const SCHEME = /^https?:\/\//;

/** The address a click on a link opens. */
export function linkTarget(text: string): string {
  return SCHEME.test(text) ? text : `https://${text}`;
}

export interface TextMatch {
  /** index of the first character in the scanned text */
  index: number;
  text: string;
}

/**
 * The scheme-less links of one line. Matches with a scheme are skipped here
 * (the web-links addon checks and serves those), but they still take their
 * place in the scan, so no bare name is found inside a full address.
 */
export function findBareLinks(line: string): TextMatch[] {
  const rex = new RegExp(linkPattern.source, 'g');
  const found: TextMatch[] = [];
  let m: RegExpExecArray | null;
  while ((m = rex.exec(line)) !== null) {
    if (!SCHEME.test(m[0])) found.push({ index: m.index, text: m[0] });
  }
  return found;
}
