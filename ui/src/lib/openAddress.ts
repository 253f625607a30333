// Addresses the user asked to see (a link in the terminal, a tool's documentation) open in the
// desktop's own handler; when the desktop cannot open one, the user is told why.
import { errorText, openUrl } from '../bridge';
import { tell } from './notices';

export function openAddress(url: string): Promise<void> {
  return openUrl(url).catch((e: unknown) => {
    console.error('could not open', url, e);
    tell(`Could not open ${url}: ${errorText(e)}`);
  });
}
