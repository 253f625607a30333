import { test, expect } from './fixtures/bridge';

test('the page renders under the security policy', async ({ bridge }) => {
  const page = await bridge.open();
  await expect(page.locator('#root')).toBeAttached();
  await expect(page).toHaveTitle('Quorvantis');
  expect(bridge.problems()).toEqual([]);
});
