// The router of the reader: every area module exports its `routes`; this joins them.
import * as browse from '/pages/browse.js';
import * as comic from '/pages/comic.js';
import * as reader from '/pages/reader.js';
import * as downloads from '/pages/downloads.js';
import * as account from '/pages/account.js';
import * as settings from '/pages/settings.js';
import * as exportsArea from '/pages/exports.js';
import * as imports from '/pages/imports.js';
import * as history from '/pages/history.js';
import * as subscriptions from '/pages/subscriptions.js';
import * as tvz from '/pages/tvz.js';
import * as lan from '/pages/lan.js';
import * as community from '/pages/community.js';

const areas = [browse, comic, reader, downloads, account, settings, exportsArea, imports, history,
  subscriptions, tvz, lan, community];

// The shell's navigation: the daily path first, then the other areas.
export const navigation = [
  { to: '/browse', label: 'Browse', icon: '▦' },
  { to: '/search', label: 'Search', icon: '⌕' },
  { to: '/leaderboard', label: 'Leaderboards', icon: '★' },
  { to: '/downloads', label: 'Downloads', icon: '↓' },
  { to: '/library', label: 'Library', icon: '▤' },
  { to: '/history', label: 'History', icon: '↺' },
  { to: '/settings', label: 'Settings', icon: '⚙' },
  { group: 'More' },
  { to: '/subscriptions', label: 'Subscriptions', icon: '♪' },
  { to: '/tvz', label: 'TVZ library', icon: '▣' },
  { to: '/lan', label: 'LAN server', icon: '⇄' },
  { to: '/community', label: 'Community', icon: '☺' },
  { to: '/exports', label: 'Exports', icon: '⇪' },
  { to: '/imports', label: 'Imports', icon: '⇩' },
  { to: '/account', label: 'Account', icon: '◉' },
];

export function createRouter() {
  const routes = [{ path: '/', redirect: '/browse' }];
  for (const area of areas) routes.push(...(area.routes || []));
  routes.push({ path: '/:rest(.*)*', component: { template: '<h1>Nothing here</h1><p><router-link to="/browse">Browse the comics</router-link></p>' } });
  return VueRouter.createRouter({
    history: VueRouter.createWebHashHistory(),
    routes,
    scrollBehavior: (to, from, saved) => saved || { top: 0 },
  });
}
