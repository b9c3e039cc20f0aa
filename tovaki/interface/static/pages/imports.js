// Imports into the library: a comic package, a folder of packages, a TVI file, or a comic sent
// from another device. Each runs as a job and shows the import's progress events.
import { useToolStyle, kitComponents } from './kit.js';
import { FolderField } from './folder_browser.js';
import { startJob, JobList } from './jobs.js';

const { ref, computed } = Vue;

const ADDRESS = /^(\[[0-9a-fA-F:.]+\]|[^\s:/]+):\d{1,5}$/;

const ImportPage = {
  name: 'ImportPage',
  components: { ...kitComponents, FolderField, JobList },
  setup() {
    useToolStyle();
    const packagePath = ref('');
    const folderPath = ref('');
    const tviPath = ref('');
    const address = ref('');
    const addressOk = computed(() => ADDRESS.test(address.value.trim()));
    const lastDone = ref(false);

    const queue = (title, method, params) => startJob({
      group: 'import', title, method, params,
      describe: () => ({ text: 'Imported: it is in the library now' }),
      onDone: (job) => { if (job.state === 'done') lastDone.value = true; },
    });

    return {
      packagePath, folderPath, tviPath, address, addressOk, lastDone,
      importPackage: () => queue(`Package ${packagePath.value.split('/').pop()}`, 'importComicDownload', packagePath.value.trim()),
      importFolder: () => queue(`Every package in ${folderPath.value}`, 'importComicDownloadDir', folderPath.value.trim()),
      importTvi: () => queue(`TVI ${tviPath.value.split('/').pop()}`, 'importComicDownloadTvi', tviPath.value.trim()),
      receive: () => queue(`From ${address.value.trim()}`, 'importComicDownloadUsingSocket', address.value.trim()),
    };
  },
  template: `
    <div class="tool-page" aria-labelledby="import-title">
      <h1 id="import-title">Import</h1>
      <div class="tool-columns">
        <form class="tool-card" @submit.prevent="importPackage" aria-labelledby="import-package">
          <h2 id="import-package">A comic package</h2>
          <p class="tool-muted">A ZIP written by the comic package export, here or on another machine.</p>
          <folder-field v-model="packagePath" kind="import-package" files=".zip" label="Package file" placeholder="/home/me/Comics/comic.zip"/>
          <div class="tool-actions"><button type="submit" class="tool-button tool-primary" :disabled="!packagePath.trim()">Import the package</button></div>
        </form>
        <form class="tool-card" @submit.prevent="importFolder" aria-labelledby="import-folder">
          <h2 id="import-folder">A folder of packages</h2>
          <p class="tool-muted">Every .zip and .tvi file of the folder, one after the other; files that fail are skipped.</p>
          <folder-field v-model="folderPath" kind="import-folder" label="Folder" placeholder="/home/me/Comics"/>
          <div class="tool-actions"><button type="submit" class="tool-button tool-primary" :disabled="!folderPath.trim()">Import the folder</button></div>
        </form>
        <form class="tool-card" @submit.prevent="importTvi" aria-labelledby="import-tvi">
          <h2 id="import-tvi">A TVI file</h2>
          <folder-field v-model="tviPath" kind="import-tvi" files=".tvi" label="TVI file" placeholder="/home/me/Comics/comic.tvi"/>
          <div class="tool-actions"><button type="submit" class="tool-button tool-primary" :disabled="!tviPath.trim()">Import the TVI file</button></div>
        </form>
        <form class="tool-card" @submit.prevent="receive" aria-labelledby="import-device">
          <h2 id="import-device">From another device</h2>
          <p class="tool-muted">On the other device, export the comic "to another device" and type the address and port it shows.</p>
          <div class="tool-field">
            <label for="import-address">Address and port</label>
            <input id="import-address" type="text" class="tool-input" v-model="address" placeholder="192.168.1.20:40123" spellcheck="false" autocomplete="off">
          </div>
          <div class="tool-actions"><button type="submit" class="tool-button tool-primary" :disabled="!addressOk">Receive</button></div>
        </form>
      </div>
      <section class="tool-card" aria-labelledby="import-jobs">
        <h2 id="import-jobs">Imports</h2>
        <job-list group="import" empty="No import has run yet."/>
        <p v-if="lastDone"><router-link to="/library" class="tool-link">Open the library</router-link></p>
      </section>
    </div>`,
};

export const routes = [
  { path: '/imports', name: 'imports', component: ImportPage, alias: '/import', meta: { title: 'Import' } },
];
